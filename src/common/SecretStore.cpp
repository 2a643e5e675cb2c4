/*
 * Seals short values with AES-256-GCM under a per-user key file. The field name is authenticated
 * with each value, so a sealed value opens only under the same field. Stored text is kPrefix
 * followed by unpadded base64url of a 12-byte nonce, the ciphertext (as long as the plain text)
 * and a 16-byte tag. Each store loads the key lazily through LoadKey and caches it, and it caches
 * a refusal too. Unprotect returns values that are not sealed unchanged.
 */
#include "common/SecretStore.h"

#include "common/Paths.h"
#include "common/TextUtil.h"

#include <QFile>
#include <QFileInfo>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

QString Errno(const char* what) { return QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(strerror(errno))); }

// The loop retries reads cut short by signals and keeps reading after partial reads. Reaching end
// of file before n bytes counts as a failure.
bool ReadAll(int fd, char* buf, int n) {
  int got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, size_t(n - got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += int(r);
  }
  return true;
}

// 1 read, 0 missing, -1 refused or unreadable (error says why).
int ReadKeyFile(const QByteArray& path, QByteArray& key, QString& error) {
  // O_NOFOLLOW makes a symbolic link fail with ELOOP, so a link is refused and never followed.
  int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    error = errno == ELOOP ? QStringLiteral("The secret key file is a symbolic link") : Errno("Secret key file");
    return -1;
  }
  struct stat st {};
  int result = -1;
  if (::fstat(fd, &st) != 0) {
    error = Errno("Secret key file");
  } else if (!S_ISREG(st.st_mode)) {
    error = QStringLiteral("The secret key file is not a regular file");
  } else if (st.st_mode & 0077) {
    error = QStringLiteral("The secret key file may be read by other users");
  } else if (st.st_uid != ::geteuid()) {
    error = QStringLiteral("The secret key file belongs to another user");
  } else if (st.st_size != ztSecretStore::kKeySize) {
    error = QStringLiteral("The secret key file has the wrong size");
  } else {
    key.resize(ztSecretStore::kKeySize);
    if (ReadAll(fd, key.data(), ztSecretStore::kKeySize)) {
      result = 1;
    } else {
      error = QStringLiteral("The secret key file cannot be read");
    }
  }
  ::close(fd);
  // This wipes any bytes that a failed read left behind.
  if (result != 1) key.fill(0);
  return result;
}

}  // namespace

ztSecretStore::ztSecretStore() : keyFile_(ztPaths::SecretKeyFile()) {}

ztSecretStore::ztSecretStore(const QString& keyFile) : keyFile_(keyFile) {}

ztSecretStore::~ztSecretStore() { key_.fill(0); }

bool ztSecretStore::LoadKey(bool create, QByteArray& key) {
  // Read once per store: a list of many sealed values opens in one go.
  if (keyState_ == 1) {
    key = key_;
    // detach gives the caller a buffer of its own rather than one shared with key_.
    key.detach();
    return true;
  }
  if (keyState_ == -1) {
    error_ = keyError_;
    return false;
  }
  const bool loaded = ReadOrCreateKey(create, key);
  if (loaded) {
    keyState_ = 1;
    key_ = key;
    key_.detach();
  } else if (QFileInfo::exists(keyFile_) || QFileInfo(keyFile_).isSymLink()) {
    keyState_ = -1;  // refused; a missing file may still be made
    keyError_ = error_;
  }
  return loaded;
}

bool ztSecretStore::ReadOrCreateKey(bool create, QByteArray& key) {
  const QByteArray path = QFile::encodeName(keyFile_);
  int r = ReadKeyFile(path, key, error_);
  // Opening a value (create false) never makes a key; a missing file then fails with its own
  // message.
  if (r != 0 || !create) {
    if (r == 0) error_ = QStringLiteral("No secret key file");
    return r == 1;
  }
  // The key is made whole and given its name only when that name is free:
  // of two processes creating it at once one wins, and nobody ever reads a
  // half-written key.
  QByteArray fresh(kKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), kKeySize) != 1) {
    error_ = QStringLiteral("No random numbers for the secret key");
    return false;
  }
  int err = 0;
  const int made = ztText::CreateFileWhole(keyFile_, fresh, 0600, &err);
  fresh.fill(0);
  if (made < 0) {
    errno = err;
    error_ = Errno("Secret key file");
    return false;
  }
  // Whether ours or another process's, the key is the one now on disk.
  return ReadKeyFile(path, key, error_) == 1;
}

bool ztSecretStore::Protect(const QByteArray& field, const QByteArray& plain, QByteArray& stored) {
  stored.clear();
  error_.clear();
  // Empty plain text is stored as empty and needs no key.
  if (plain.isEmpty()) return true;
  QByteArray key;
  if (!LoadKey(true, key)) return false;
  // For example, 5 bytes of plain text give a 33-byte blob, which becomes 44 base64 characters
  // after the prefix.
  QByteArray blob(kNonceSize + plain.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  bool ok = RAND_bytes(out, kNonceSize) == 1;
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // With GCM the ciphertext is as long as the plain text, so the tag goes right after it. The
  // field is passed as associated data with no output buffer.
  ok = ok && ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
       EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                          out) == 1 &&
       EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(field.constData()),
                         int(field.size())) == 1 &&
       EVP_EncryptUpdate(ctx.get(), out + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plain.constData()),
                         int(plain.size())) == 1 &&
       EVP_EncryptFinal_ex(ctx.get(), out + kNonceSize + len, &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + kNonceSize + plain.size()) == 1;
  key.fill(0);
  if (!ok) {
    error_ = QStringLiteral("The value could not be sealed");
    return false;
  }
  stored = kPrefix + blob.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
  return true;
}

bool ztSecretStore::Unprotect(const QByteArray& field, const QByteArray& stored, QByteArray& plain) {
  plain.clear();
  error_.clear();
  if (!IsSealed(stored)) {
    plain = stored;
    return true;
  }
  auto decoded = QByteArray::fromBase64Encoding(stored.mid(int(strlen(kPrefix))),
                                                QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals |
                                                    QByteArray::AbortOnBase64DecodingErrors);
  // At least 28 bytes are needed, for the nonce and the tag; an empty ciphertext is allowed.
  if (!decoded || decoded.decoded.size() < kNonceSize + kTagSize) {
    error_ = QStringLiteral("The protected value is damaged");
    return false;
  }
  const QByteArray& blob = decoded.decoded;
  QByteArray key;
  // The tag must be set before DecryptFinal, which fails when the key, the field or the data do
  // not match.
  if (!LoadKey(false, key)) return false;
  const int n = int(blob.size()) - kNonceSize - kTagSize;
  const auto* in = reinterpret_cast<const unsigned char*>(blob.constData());
  QByteArray out(n, '\0');
  QByteArray tag = blob.right(kTagSize);
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                               in) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(field.constData()),
                              int(field.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in + kNonceSize, n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &len) == 1;
  key.fill(0);
  if (!ok) {
    // Output already decrypted is wiped, so no unverified text stays in memory.
    out.fill(0);
    error_ = QStringLiteral("The protected value does not open with this key");
    return false;
  }
  plain = out;
  return true;
}

QByteArray ztSecretStore::Open(const QByteArray& field, const QByteArray& stored) {
  QByteArray plain;
  // Failures are not reported here: plain stays empty, and error_ keeps the reason.
  Unprotect(field, stored, plain);
  return plain;
}
