/*
 * Checks ztSecretStore, which seals a field's value into text starting with kPrefix and opens it
 * again with a key kept in a file. Each test gets a fresh temporary folder. Protect creates the
 * key when it is missing, and the key must be a private regular file of kKeySize bytes. Text
 * without the prefix reads back unchanged, and text that fails to open reads as empty with
 * LastError set. The last test forks processes that create the key at the same moment.
 */
#include "common/SecretStore.h"

#include "common/Paths.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class SecretStoreTest : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  QString keyFile() const { return dir.path() + "/secret.key"; }
};

}  // namespace

TEST_F(SecretStoreTest, RoundTripKeepsEveryByteAndStoresSafeText) {
  ztSecretStore store(keyFile());
  // The values hold the bytes the stored text must avoid, a zero byte (length 10 keeps it) and
  // 3000 bytes, and each must come back byte for byte.
  const QByteArray values[] = {
      "kPortal",
      "a&b=c\"d",
      "line1\r\nline2\rline3\n",
      QByteArray("\x00\x01\xff binary", 10),
      "=&\"",
      QByteArray(3000, 'x'),
  };
  for (const QByteArray& v : values) {
    QByteArray stored;
    ASSERT_TRUE(store.Protect("TUNNELTOKEN", v, stored)) << store.LastError().toStdString();
    EXPECT_TRUE(stored.startsWith(ztSecretStore::kPrefix));
    for (char bad : {'&', '=', '"', '\r', '\n'}) EXPECT_FALSE(stored.contains(bad)) << stored.constData();
    // The first six bytes of the value must not appear in the stored text, so the value is not
    // kept readable.
    EXPECT_FALSE(stored.contains(v.left(6))) << "clear text in the stored form";
    QByteArray back;
    EXPECT_TRUE(store.Unprotect("TUNNELTOKEN", stored, back));
    EXPECT_EQ(back, v);
  }
  // Sealing twice gives different texts (fresh nonce) that both open.
  QByteArray a, b;
  ASSERT_TRUE(store.Protect("KEY", "same", a));
  ASSERT_TRUE(store.Protect("KEY", "same", b));
  EXPECT_NE(a, b);
  EXPECT_EQ(store.Open("KEY", a), "same");
  EXPECT_EQ(store.Open("KEY", b), "same");
  // The key file is private.
  struct stat st {};
  ASSERT_EQ(::lstat(QFile::encodeName(keyFile()).constData(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Only the owner may read or write the key. lstat checks the path itself, so a link would not
  // pass as a regular file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, ztSecretStore::kKeySize);
}

TEST_F(SecretStoreTest, LegacyPlainAndEmptyValues) {
  ztSecretStore store(keyFile());
  QByteArray plain;
  EXPECT_TRUE(store.Unprotect("TOKEN", "oldPlainToken", plain));
  EXPECT_EQ(plain, "oldPlainToken");
  QByteArray stored = "x";
  // An empty value gives an empty stored text, replacing the "x" preset.
  EXPECT_TRUE(store.Protect("TOKEN", "", stored));
  EXPECT_TRUE(stored.isEmpty());
  // Reading never creates the key.
  EXPECT_FALSE(QFile::exists(keyFile()));
}

TEST_F(SecretStoreTest, ValuesThatDoNotOpenCountAsMissing) {
  ztSecretStore store(keyFile());
  QByteArray stored;
  ASSERT_TRUE(store.Protect("TOKEN", "secret-token", stored));

  QByteArray altered = stored;
  const int mid = int(altered.size()) / 2;
  // Swapping in 'A' or 'B' keeps the text decodable, so the failure has to come from opening, not
  // from decoding.
  altered[mid] = altered[mid] == 'A' ? 'B' : 'A';
  QByteArray chopped = stored.left(stored.size() - 1);

  QTemporaryDir other;
  ztSecretStore foreign(other.path() + "/secret.key");
  QByteArray foreignStored;
  ASSERT_TRUE(foreign.Protect("TOKEN", "secret-token", foreignStored));

  // "other field" shows that the field name takes part in sealing: the same text fails under
  // "KEY".
  struct Case {
    const char* name;
    QByteArray field;
    QByteArray text;
  } cases[] = {
      {"altered digit", "TOKEN", altered},
      {"cut short", "TOKEN", chopped},
      {"other field", "KEY", stored},
      {"foreign key", "TOKEN", foreignStored},
      {"prefix only", "TOKEN", ztSecretStore::kPrefix},
      {"not base64", "TOKEN", QByteArray(ztSecretStore::kPrefix) + "!!!!****"},
  };
  for (const Case& c : cases) {
    // plain starts non-empty so the test sees that a failed open clears it.
    QByteArray plain = "unchanged";
    EXPECT_FALSE(store.Unprotect(c.field, c.text, plain)) << c.name;
    EXPECT_TRUE(plain.isEmpty()) << c.name;
    EXPECT_FALSE(store.LastError().isEmpty()) << c.name;
  }
  // A sealed value without any key file.
  QTemporaryDir empty;
  ztSecretStore none(empty.path() + "/secret.key");
  // With no key file at all, a sealed value opens to empty.
  EXPECT_TRUE(none.Open("TOKEN", stored).isEmpty());
}

TEST_F(SecretStoreTest, UnsafeKeyFilesAreRefused) {
  QByteArray stored;
  {
    ztSecretStore store(keyFile());
    ASSERT_TRUE(store.Protect("TOKEN", "v", stored));
  }
  const QByteArray key = QFile::encodeName(keyFile());

  // Group-readable: refused for reading and for sealing.
  ASSERT_EQ(::chmod(key.constData(), 0640), 0);
  {
    ztSecretStore store(keyFile());
    QByteArray plain, again;
    // Group read access makes both directions refuse, and LastError gives the reason.
    EXPECT_FALSE(store.Unprotect("TOKEN", stored, plain));
    EXPECT_FALSE(store.Protect("TOKEN", "w", again));
    EXPECT_TRUE(again.isEmpty());
    EXPECT_NE(store.LastError().indexOf("other users"), -1);
  }
  ASSERT_EQ(::chmod(key.constData(), 0600), 0);

  // A symbolic link to a key that would otherwise be fine.
  const QString link = dir.path() + "/link.key";
  // The link points at a key that passes every check itself, so the refusal can only come from the
  // link.
  ASSERT_EQ(::symlink(key.constData(), QFile::encodeName(link).constData()), 0);
  {
    ztSecretStore store(link);
    QByteArray plain, again;
    EXPECT_FALSE(store.Unprotect("TOKEN", stored, plain));
    EXPECT_FALSE(store.Protect("TOKEN", "w", again));
    EXPECT_NE(store.LastError().indexOf("symbolic link"), -1);
  }

  // A key file of the wrong size.
  const QString shortKey = dir.path() + "/short.key";
  {
    QFile f(shortKey);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Owner-only and five bytes long: only the size is wrong, and Protect must refuse it rather
    // than replace it.
    f.write("short");
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
  }
  ztSecretStore store(shortKey);
  QByteArray again;
  EXPECT_FALSE(store.Protect("TOKEN", "w", again));
}

TEST_F(SecretStoreTest, DefaultKeyLivesInTheConfigFolder) {
  // The default constructor takes its key path from ztPaths, so the environment variable decides
  // where the key is made.
  qputenv("ZAVOTERMINAL_CONFIG_DIR", QFile::encodeName(dir.path() + "/cfg"));
  ztSecretStore store;
  EXPECT_EQ(store.KeyFile(), ztPaths::SecretKeyFile());
  QByteArray stored;
  ASSERT_TRUE(store.Protect("TUNNELTOKEN", "t", stored));
  EXPECT_TRUE(QFile::exists(dir.path() + "/cfg/secret.key"));
}

// Processes that all find no key and create one at the same moment must end
// with one key that opens every value any of them sealed.
TEST_F(SecretStoreTest, ConcurrentCreationEndsWithOneKey) {
  // Twenty rounds of four processes raise the chance that key creations overlap.
  constexpr int kRounds = 20;
  constexpr int kProcs = 4;
  for (int round = 0; round < kRounds; ++round) {
    QTemporaryDir d;
    const QString key = d.path() + "/secret.key";
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    pid_t pids[kProcs];
    for (int i = 0; i < kProcs; ++i) {
      pids[i] = ::fork();
      ASSERT_GE(pids[i], 0);
      // Each child closes its own copy of the write end, so its read returns only once the parent
      // closes the last copy. All children then start Protect together.
      if (pids[i] == 0) {
        ::close(gate[1]);
        char c;
        (void)!::read(gate[0], &c, 1);  // returns when the parent opens the gate
        ztSecretStore store(key);
        QByteArray stored;
        bool ok = store.Protect("KEY", QByteArray("value") + char('0' + i), stored);
        QFile out(d.path() + QStringLiteral("/sealed%1").arg(i));
        // Success is reported through the exit status; _exit skips exit handlers inherited from
        // the parent.
        ok = ok && out.open(QIODevice::WriteOnly) && out.write(stored) == stored.size();
        out.close();
        ::_exit(ok ? 0 : 1);
      }
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    // One store reading the final key must open all four values, so no child sealed with a key
    // that was later replaced.
    ztSecretStore store(key);
    for (int i = 0; i < kProcs; ++i) {
      QFile in(d.path() + QStringLiteral("/sealed%1").arg(i));
      ASSERT_TRUE(in.open(QIODevice::ReadOnly));
      EXPECT_EQ(store.Open("KEY", in.readAll()), QByteArray("value") + char('0' + i)) << "round " << round;
    }
    // Any file whose name starts with secret.key counts, hidden ones included, and exactly one may
    // remain.
    EXPECT_EQ(QDir(d.path()).entryList({"secret.key*"}, QDir::Files | QDir::Hidden).size(), 1);
  }
}
