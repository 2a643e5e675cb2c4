#pragma once
#include <QByteArray>
#include <QString>

// Protected values (access tokens, session keys) as stored in settings.
//
// A value is sealed with AES-256-GCM under a per-user 32-byte key kept in the
// configuration folder, with the setting's field name as associated data, so
// a sealed value moved to another field does not open. The stored text is
// kPrefix followed by base64url (no padding) of nonce, cipher text and tag:
// it never holds "&", "=", "\"" or a line break, so it fits inside a schedule
// record and an INI line.
//
// Text without the prefix is a plain value from an older file and reads as it
// is. A sealed value that does not open (other key, altered text, no key)
// reads as missing.
class ztSecretStore {
 public:
  static constexpr const char* kPrefix = "zt1:";
  static constexpr int kKeySize = 32;

  // The store of the configuration folder's key file.
  ztSecretStore();
  explicit ztSecretStore(const QString& keyFile);
  ~ztSecretStore();
  ztSecretStore(const ztSecretStore&) = delete;
  ztSecretStore& operator=(const ztSecretStore&) = delete;

  // Seals plain for the field; the key file is created on first use. An empty
  // value stays empty. False (and LastError) when the key is unusable.
  bool Protect(const QByteArray& field, const QByteArray& plain, QByteArray& stored);
  // Opens a stored value: true with the plain text, false when it counts as
  // missing (plain is then empty). Never creates the key file.
  bool Unprotect(const QByteArray& field, const QByteArray& stored, QByteArray& plain);
  // Convenience: the plain text, or empty when it counts as missing.
  QByteArray Open(const QByteArray& field, const QByteArray& stored);

  static bool IsSealed(const QByteArray& stored) { return stored.startsWith(kPrefix); }

  const QString& LastError() const { return error_; }
  const QString& KeyFile() const { return keyFile_; }

 private:
  // Reads the key (once per store); with create, makes it when it does not
  // exist yet.
  bool LoadKey(bool create, QByteArray& key);
  bool ReadOrCreateKey(bool create, QByteArray& key);

  QString keyFile_;
  QString error_;
  int keyState_ = 0;  // 1 read, -1 refused, 0 not yet (or missing)
  QByteArray key_;
  QString keyError_;
};
