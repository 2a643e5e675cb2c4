#pragma once
#include <QByteArray>
#include <QList>

#include "common/SessionSettings.h"

#include <cstdint>

// Small stateless helpers that cut 8-bit texts into pieces: delimited lines,
// typed server addresses, key=value lists and hexadecimal numbers.

// Cuts a delimited line into fields and returns their count; the list is
// cleared first. delimiters: up to four characters (more are ignored); a
// backslash followed by "t" stands for TAB. quote: the quote text (any length,
// empty for none). A quoted field ends at a quote text followed by a
// delimiter or the end of the line; it keeps its blanks. Unquoted fields are
// trimmed of blanks and control characters. "a;b;" gives three fields.
int SplitFields(const QByteArray& text, const QByteArray& delimiters, const QByteArray& quote,
                QList<QByteArray>& list);

// Takes "host", "host:port" or "scheme://host:port" apart and returns the
// host. port is changed only when the address names one; a port that is not
// a whole decimal number gives 0. IPv6: "[::1]:2121" gives ::1 and 2121,
// "[::1]" gives ::1, and a bare address such as "fe80::1" is the host whole
// (its colons are not a port).
QByteArray SplitHostPort(const QByteArray& address, int& port);

// As SplitHostPort, for "[scheme://]host[:port][/path[/]]"; "\" works as "/".
// path receives the text after the first "/" (empty when there is none),
// without one trailing "/" or "\".
QByteArray SplitHostPathPort(const QByteArray& address, QByteArray& path, int& port);

// Turns "NAME=VALUE<sep>NAME=VALUE..." into a list with names that match
// ignoring case. Values may be enclosed in double quotes to hold the
// separator (one outer pair is removed); names are trimmed, values are not.
// An item without "=" becomes part of the next item's name. Malformed text
// gives the items read up to that point.
ztSessionSettings ParseKeyValues(const QByteArray& text, char separator);

// Hexadecimal number at the start of the text (leading blanks, a sign and a
// "0x" prefix allowed); 0 when there is none. More than eight digits keep
// the low 32 bits.
uint32_t HexToInt(const QByteArray& text);
