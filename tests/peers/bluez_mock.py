#!/usr/bin/env python3
"""A private D-Bus with a mocked BlueZ for the Bluetooth LE kit tests.

Starts its own dbus-daemon and python3-dbusmock's bluez5 template on it, adds
adapter hci0, a logger that offers the serial service (with its data
characteristic, which echoes every write back as a notification), a logger
that advertises no name (BlueZ then gives it its address, with dashes, as
alias and has no Name) and a device that offers something else. Prints "ADDRESS=<bus address>" and
"READY", then runs until SIGTERM or until stdin closes; stops its children.
"""
import argparse
import os
import signal
import subprocess
import sys
import time

import dbus

SERIAL_SERVICE = '2456e1b9-26e2-8f83-e744-f34f01e9d701'
SERIAL_DATA = '2456e1b9-26e2-8f83-e744-f34f01e9d703'
MOCK = 'org.freedesktop.DBus.Mock'
PROPS = 'org.freedesktop.DBus.Properties'

CONNECT = '''
self.props['org.bluez.Device1']['Connected'] = dbus.Boolean(True, variant_level=1)
self.props['org.bluez.Device1']['ServicesResolved'] = dbus.Boolean(True, variant_level=1)
self.EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as', [
    'org.bluez.Device1',
    {'Connected': dbus.Boolean(True, variant_level=1),
     'ServicesResolved': dbus.Boolean(True, variant_level=1)}, []])
'''
DISCONNECT = '''
self.props['org.bluez.Device1']['Connected'] = dbus.Boolean(False, variant_level=1)
self.props['org.bluez.Device1']['ServicesResolved'] = dbus.Boolean(False, variant_level=1)
self.EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as', [
    'org.bluez.Device1',
    {'Connected': dbus.Boolean(False, variant_level=1),
     'ServicesResolved': dbus.Boolean(False, variant_level=1)}, []])
'''
# The logger's serial stream: every write comes back as a notification.
WRITE = '''
value = dbus.Array(args[0], signature='y')
self.props['org.bluez.GattCharacteristic1']['Value'] = value
if self.props['org.bluez.GattCharacteristic1']['Notifying']:
    self.EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as', [
        'org.bluez.GattCharacteristic1', {'Value': dbus.Array(value, signature='y', variant_level=1)}, []])
'''
NOTIFY = '''
self.props['org.bluez.GattCharacteristic1']['Notifying'] = dbus.Boolean(%s, variant_level=1)
self.EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as', [
    'org.bluez.GattCharacteristic1', {'Notifying': dbus.Boolean(%s, variant_level=1)}, []])
'''


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--logger', default='A0:B1:C2:D3:E4:F5')
    parser.add_argument('--name', default='Logger QX-15')
    parser.add_argument('--other', default='10:20:30:40:50:60')
    parser.add_argument('--nameless', default='70:80:90:A0:B0:C0')
    opts = parser.parse_args()

    children = []

    def stop(*_):
        for p in reversed(children):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    daemon = subprocess.Popen(['dbus-daemon', '--session', '--nofork', '--nopidfile', '--print-address=1'],
                              stdout=subprocess.PIPE)
    children.append(daemon)
    address = daemon.stdout.readline().decode().strip()
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
    children.append(subprocess.Popen([sys.executable, '-m', 'dbusmock', '--system', '--template', 'bluez5'],
                                     env=env, stdout=subprocess.DEVNULL))
    bus = dbus.bus.BusConnection(address)
    for _ in range(100):
        if bus.name_has_owner('org.bluez'):
            break
        time.sleep(0.05)
    else:
        print('bluez mock did not start', file=sys.stderr)
        stop()

    bluez = dbus.Interface(bus.get_object('org.bluez', '/'), 'org.bluez.Mock')
    bluez.AddAdapter('hci0', 'zt-test')
    logger = bluez.AddDevice('hci0', opts.logger, opts.name)
    other = bluez.AddDevice('hci0', opts.other, 'Headset')
    nameless = bluez.AddDevice('hci0', opts.nameless, opts.nameless.replace(':', '-'))
    dbus.Interface(bus.get_object('org.bluez', nameless), MOCK).UpdateProperties('org.bluez.Device1', {
        'Name': dbus.String(''), 'UUIDs': dbus.Array([SERIAL_SERVICE], signature='s'), 'RSSI': dbus.Int16(-70)})
    dev = bus.get_object('org.bluez', logger)
    dbus.Interface(dev, MOCK).UpdateProperties('org.bluez.Device1', {
        'UUIDs': dbus.Array([SERIAL_SERVICE], signature='s'), 'RSSI': dbus.Int16(-61)})
    dbus.Interface(bus.get_object('org.bluez', other), MOCK).UpdateProperties('org.bluez.Device1', {
        'UUIDs': dbus.Array(['0000180f-0000-1000-8000-00805f9b34fb'], signature='s'), 'RSSI': dbus.Int16(-40)})
    dbus.Interface(dev, MOCK).AddMethod('org.bluez.Device1', 'Connect', '', '', CONNECT)
    dbus.Interface(dev, MOCK).AddMethod('org.bluez.Device1', 'Disconnect', '', '', DISCONNECT)

    root = dbus.Interface(bus.get_object('org.bluez', '/'), MOCK)
    service = logger + '/service0010'
    root.AddObject(service, 'org.bluez.GattService1', {
        'UUID': SERIAL_SERVICE, 'Device': dbus.ObjectPath(logger), 'Primary': True,
        'Includes': dbus.Array([], signature='o')}, [])
    characteristic = service + '/char0011'
    root.AddObject(characteristic, 'org.bluez.GattCharacteristic1', {
        'UUID': SERIAL_DATA, 'Service': dbus.ObjectPath(service),
        'Value': dbus.Array([], signature='y'), 'Notifying': False,
        'Flags': dbus.Array(['write', 'notify'], signature='s')}, [
        ('ReadValue', 'a{sv}', 'ay', "ret = self.props['org.bluez.GattCharacteristic1']['Value']"),
        ('WriteValue', 'aya{sv}', '', WRITE),
        ('StartNotify', '', '', NOTIFY % ('True', 'True')),
        ('StopNotify', '', '', NOTIFY % ('False', 'False')),
    ])
    # BlueZ lists the notification descriptor but refuses writes to it:
    # StartNotify is the way to subscribe.
    descriptor = characteristic + '/desc0013'
    root.AddObject(descriptor, 'org.bluez.GattDescriptor1', {
        'UUID': '00002902-0000-1000-8000-00805f9b34fb', 'Characteristic': dbus.ObjectPath(characteristic),
        'Value': dbus.Array([], signature='y'), 'Flags': dbus.Array(['read'], signature='s')}, [
        ('ReadValue', 'a{sv}', 'ay', 'ret = dbus.Array([0, 0], signature="y")'),
        ('WriteValue', 'aya{sv}', '',
         'raise dbus.exceptions.DBusException("Write not permitted", name="org.bluez.Error.NotPermitted")'),
    ])
    for path, interface in ((service, 'org.bluez.GattService1'),
                            (characteristic, 'org.bluez.GattCharacteristic1'),
                            (descriptor, 'org.bluez.GattDescriptor1')):
        props = dbus.Interface(bus.get_object('org.bluez', path), PROPS).GetAll(interface)
        root.EmitSignal('org.freedesktop.DBus.ObjectManager', 'InterfacesAdded', 'oa{sa{sv}}',
                        [dbus.ObjectPath(path), {interface: props}])

    print('ADDRESS=' + address, flush=True)
    print('READY', flush=True)
    try:
        sys.stdin.read()
    except Exception:
        pass
    stop()


if __name__ == '__main__':
    main()
