// The sign-in folder's files in a temporary folder of the test's own ($TMPDIR),
// with owners and modes set by the test: the exact bytes written, the readers'
// contents and log lines, the valid contents, and the refusal of a folder or
// file that is not the user's own.
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <functional>

#include "ui/pages/login_files.h"
#include "ui/pages/testing/log_lines.h"

using namespace ui;

namespace {

// Returns a marker text when the file cannot be opened, so a missing file fails a comparison
// visibly instead of passing for an empty one.
QByteArray ReadBytes(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return "<unreadable>";
  return f.readAll();
}

// Replaces the whole content of the file. The folder must exist already, since opening a file does
// not make its parents; tests call makeFolder first.
void WriteBytes(const QString& path, const QByteArray& data) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(data);
  f.close();
  // Sets the mode whatever the umask is. With a umask of 002 a new file would be 0664, writable by
  // the group, and would be refused for that and not for the reason a row sets up.
  QVERIFY(::chmod(path.toLocal8Bit().constData(), 0600) == 0);
}

}  // namespace

// Each test gets a temporary directory of its own from init, and TMPDIR leads the code under test
// to it. The tests that go through rows in a loop call cleanup and init themselves between rows
// where a row changes owners or modes.
class LoginFilesTest : public QObject {
  Q_OBJECT
  std::unique_ptr<QTemporaryDir> tmp_;
  // Only the expected path: init does not make the folder, so a test starts with it missing until
  // makeFolder or a write makes it.
  QString folder_;

  QString file(const char* name) const { return folder_ + "/" + name; }
  // The mode is set explicitly because mkpath leaves it to the umask, and a folder writable by the
  // group would be refused.
  void makeFolder() {
    QVERIFY(QDir().mkpath(folder_));
    QVERIFY(::chmod(folder_.toLocal8Bit().constData(), 0700) == 0);
  }

 private slots:
  // Qt Test runs this before each test function. TMPDIR changes every time, so the folder has to
  // be looked up at each call; a path kept from an earlier test would name a directory already
  // deleted.
  void init() {
    tmp_ = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp_->isValid());
    qputenv("TMPDIR", tmp_->path().toUtf8());
    folder_ = tmp_->path() + "/Corvanta";
  }
  void cleanup() {
    // A folder chowned to another user must still go.
    ::chown(folder_.toLocal8Bit().constData(), ::geteuid(), ::getegid());
    // Destroying the QTemporaryDir removes the directory with its content, which is why the
    // folder's ownership is restored first.
    tmp_.reset();
  }

  // The folder does not exist here, so this also shows that both paths are given without it.
  void theSignInFolderIsCorvantaUnderTheUsersTemporaryFolder() {
    auto f = signInFolder();
    QVERIFY(f.has_value());
    QCOMPARE(*f, folder_);
    QCOMPARE(signInFilePath(kUserCredsFile), folder_ + "/usercreds.txt");
  }

  // Covers the first write, which makes folder and file, and a second one over existing content.
  // The log lines are checked for their order as well as their text.
  void writingMakesTheFolderAndTheExactCompactText() {
    testing::LogLines log;
    QVERIFY(!QDir(folder_).exists());
    updateDataIntoLoginDetailsFile("acme", "alice");
    // The comparison is on bytes, so the member order counts: workspace stands first, whereas a
    // QJsonObject sorts its keys and would put userName first.
    QCOMPARE(ReadBytes(file(kLoginDetailsFile)), QByteArray(R"({"workspace":"acme","userName":"alice"})"));
    struct stat st {};
    QVERIFY(::stat(folder_.toLocal8Bit().constData(), &st) == 0);
    // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits,
    // so an extra one of those would fail too.
    QCOMPARE(st.st_mode & 07777, 0700u);
    QStringList want = {"Writing Data to loginDetails file: {\"workspace\":\"acme\",\"userName\":\"alice\"}",
                        "TemporaryDirectory:" + tmp_->path(),
                        "Corvanta Directory does not Exists: false",
                        "Creating Corvanta Directory at Temp folder",
                        "Corvanta Directory status : true",
                        "File " + file(kLoginDetailsFile) + " exist:false",
                        "New Data updated on loginDetail file : {\"workspace\":\"acme\",\"userName\":\"alice\"}"};
    // Index of the last line matched. Each wanted line must lie after it, so a missing or
    // misplaced line fails, while other lines may stand between. Starting at -1 lets the first one
    // match at index 0.
    int at = -1;
    for (const QString& w : want) {
      int i = log.indexOf("[ERROR] " + w);
      QVERIFY2(i > at, qPrintable(w + "\n" + log.all()));
      at = i;
    }

    // A second write finds the folder and the file and replaces a longer content whole.
    WriteBytes(file(kLoginDetailsFile), QByteArray(200, 'x') + "\n");
    // Drops the first write's lines, so the checks below can only be met by the second write.
    log.clear();
    updateDataIntoLoginDetailsFile("Zoë", "bob");
    // The old content is 201 bytes and the new text 37, with ë taking two in UTF-8. If the file
    // were written over without being cut, 164 old bytes would follow the closing brace.
    QCOMPARE(ReadBytes(file(kLoginDetailsFile)), QByteArray(R"({"workspace":"Zoë","userName":"bob"})"));
    QVERIFY(log.has("Corvanta Directory Exists: true"));
    QVERIFY(log.has(" exist:true"));
    // Reads back through the reader and the parser, so the non-ASCII name is checked in both
    // directions.
    auto back = parseLoginDetails(*_read());
    QVERIFY(back.has_value());
    QCOMPARE(back->workspace, QString("Zoë"));
    QCOMPARE(back->userName, QString("bob"));
  }

  void writingMakesMissingParentsOfTheFolder() {
    QString deep = tmp_->path() + "/a/b";
    QVERIFY(QDir().mkpath(deep));
    // Overrides the value set by init. folder_ still names the old path, so the expected path
    // below is built from deep; the next init sets TMPDIR again.
    qputenv("TMPDIR", deep.toUtf8());
    _write("{}");
    QCOMPARE(ReadBytes(deep + "/Corvanta/loginDetails.txt"), QByteArray("{}"));
  }

  // Each reader with its file, its log lines and its content unchanged.
  void readersReturnTheContentUnchanged() {
    struct Case {
      const char* name;
      std::function<std::optional<QString>()> reader;
      QByteArray content;
      const char* success;
      const char* failure;
    };
    // The credential has leading spaces and a line end to show that the reader does not trim. The
    // last row is an empty file, which must give an empty text and not the none that stands for a
    // failure.
    const Case cases[] = {
        {kRmmDetailsFile, _readRMMDetailFile, R"({"deviceId":"d-1","rmmType":"ConnectWise"})",
         "READING RMM Details FROM FILE:", "Couldn't read rmmDetail.txt file"},
        {kUserCredsFile, _readUserCredDetailFile, "  c2VjcmV0LWNyZWQ=\n", "READING USER CRED Details FROM FILE:",
         "Couldn't read usercreds.txt file"},
        {kLoginDetailsFile, _read, R"({"workspace":"acme","userName":"alice"})", "READING FROM FILE:",
         "Couldn't read loginDetail file"},
        {kRmmDetailsFile, _readRMMDetailFile, "", "READING RMM Details FROM FILE:",
         "Couldn't read rmmDetail.txt file"},
    };
    makeFolder();
    for (const Case& c : cases) {
      WriteBytes(file(c.name), c.content);
      // A recorder for each row, so one reader's lines are not taken for another's.
      testing::LogLines log;
      auto got = c.reader();
      QVERIFY2(got.has_value(), c.name);
      QCOMPARE(got->toUtf8(), c.content);
      QVERIFY2(log.has("[ERROR] " + QString(c.success)), qPrintable(log.all()));
      QVERIFY(log.has("[ERROR] TemporaryDirectory:" + tmp_->path()));
      QVERIFY(!log.has(c.failure));
      // Wrapping the name in a QString compares the characters; two plain const char pointers
      // would be compared by address.
      if (QString(c.name) == kUserCredsFile) {
        QVERIFY(log.has("[ERROR] Reading User cred details file"));
        // Searches for the credential without its spaces, line end and padding, so a trimmed copy
        // in the log is found as well.
        QVERIFY2(!log.all().contains("c2VjcmV0LWNyZWQ"), "the credential reached the log");
        // The spaces and the line end are left for the caller to trim.
        QCOMPARE(got->trimmed(), QString("c2VjcmV0LWNyZWQ="));
      }
      // Leaves the folder without this row's file. The first and the last row use the same name,
      // so the last one starts from a new file.
      QVERIFY(QFile::remove(file(c.name)));
    }
  }

  // Folder or file not the user's own, missing, a folder in a file's place,
  // content that is not UTF-8: no content, the failure line, then the reason.
  void readFailuresLogTheTextAndTheReason() {
    struct Case {
      const char* what;
      // Runs after init, when the sign-in folder does not exist yet; a row that needs it makes it.
      // The test object is passed in because the lambdas capture nothing.
      std::function<void(LoginFilesTest*)> setUp;
      const char* reason;
    };
    const Case cases[] = {
        {"missing folder", [](LoginFilesTest*) {}, "No such file or directory"},
        {"missing file", [](LoginFilesTest* t) { t->makeFolder(); }, "No such file or directory"},
        {"folder in the file's place",
         [](LoginFilesTest* t) {
           t->makeFolder();
           QVERIFY(QDir().mkpath(t->file(kLoginDetailsFile)));
         },
         "Is a directory"},
        {"not UTF-8",
         [](LoginFilesTest* t) {
           t->makeFolder();
           // The bytes 0xFF and 0xFE never occur in UTF-8, so the content is invalid from its
           // first byte although a valid "{}" follows.
           WriteBytes(t->file(kLoginDetailsFile), "\xff\xfe{}");
         },
         "not UTF-8"},
        {"folder of mode 0777",
         [](LoginFilesTest* t) {
           t->makeFolder();
           WriteBytes(t->file(kLoginDetailsFile), "{}");
           QVERIFY(::chmod(t->folder_.toLocal8Bit().constData(), 0777) == 0);
         },
         "writable by group or others (mode 0777)"},
        {"folder owned by nobody",
         [](LoginFilesTest* t) {
           t->makeFolder();
           WriteBytes(t->file(kLoginDetailsFile), "{}");
           QVERIFY(::chown(t->folder_.toLocal8Bit().constData(), 65534, 65534) == 0);
         },
         "owned by uid 65534"},
        {"file owned by nobody",
         [](LoginFilesTest* t) {
           t->makeFolder();
           // The folder stays the user's own here, so the refusal has to come from the check of
           // the file itself.
           WriteBytes(t->file(kLoginDetailsFile), "{}");
           QVERIFY(::chown(t->file(kLoginDetailsFile).toLocal8Bit().constData(), 65534, 65534) == 0);
         },
         "owned by uid 65534"},
        {"file of mode 0666",
         [](LoginFilesTest* t) {
           t->makeFolder();
           WriteBytes(t->file(kLoginDetailsFile), "{}");
           // Has to follow WriteBytes, which sets the mode to 0600.
           QVERIFY(::chmod(t->file(kLoginDetailsFile).toLocal8Bit().constData(), 0666) == 0);
         },
         "writable by group or others (mode 0666)"},
    };
    for (const Case& c : cases) {
      // Giving a file to another user takes root, so these rows are skipped for other users. The
      // choice goes by the word "nobody" in the row's text, which must therefore stay in it.
      if (::geteuid() != 0 && QString(c.what).contains("nobody")) continue;
      // Qt Test has run init once already. Each row discards that directory, or the one of the row
      // before, and starts with a new one, so no owner or mode is carried over.
      cleanup();
      init();
      c.setUp(this);
      testing::LogLines log;
      QVERIFY2(!_read().has_value(), c.what);
      int failure = log.indexOf("[ERROR] Couldn't read loginDetail file");
      QVERIFY2(failure >= 0, qPrintable(QString(c.what) + "\n" + log.all()));
      // The reason must be the line right after the failure line. The size is tested first, so
      // that a log ending with the failure line fails the check instead of being read past its
      // end.
      QVERIFY2(failure + 1 < log.lines().size() && log.lines()[failure + 1].contains(c.reason),
               qPrintable(QString(c.what) + "\n" + log.all()));
      QVERIFY(!log.has("READING FROM FILE:"));
    }
  }

  // A folder or file that is not the user's own is not written into.
  void writesIntoAForeignFolderAreRefused() {
    struct Case {
      const char* what;
      const char* target;  // the path chowned or chmodded, relative to the folder
      // 0 stands for the user running the test, whoever that is; another value is the uid the
      // target is given to.
      uid_t owner;
      mode_t mode;
      const char* reason;
    };
    const Case cases[] = {
        {"folder of mode 0777", "", 0, 0777, "writable by group or others (mode 0777)"},
        {"folder owned by nobody", "", 65534, 0700, "owned by uid 65534"},
        {"file owned by nobody", "/loginDetails.txt", 65534, 0600, "owned by uid 65534"},
    };
    for (const Case& c : cases) {
      // Without root only the row that keeps the runner as owner can be set up.
      if (::geteuid() != 0 && c.owner != 0) continue;
      cleanup();
      init();
      makeFolder();
      WriteBytes(file(kLoginDetailsFile), "old");
      // An empty target leaves the folder's own path; otherwise the path of the file in it.
      QByteArray target = (folder_ + c.target).toLocal8Bit();
      // A group of -1 leaves the group as it is.
      QVERIFY(::chown(target.constData(), c.owner == 0 ? ::geteuid() : c.owner, -1) == 0);
      QVERIFY(::chmod(target.constData(), c.mode) == 0);
      testing::LogLines log;
      _write("new");
      // The old text must be whole: a refusal that came after the file was opened for truncation
      // would leave it empty.
      QCOMPARE(ReadBytes(file(kLoginDetailsFile)), QByteArray("old"));
      // has() is tested first, so first() is not called on an empty list when the line is missing.
      QVERIFY2(log.has("[ERROR] Exception while writing into file : ") &&
                   log.matching("Exception while writing into file : ").first().contains(c.reason),
               qPrintable(QString(c.what) + "\n" + log.all()));
    }
  }

  void validContents() {
    struct Case {
      const char* content;
      bool rmm;    // valid rmmDetails.txt
      bool login;  // valid loginDetails.txt
    };
    // Every content goes through both parsers, so a valid text of one file is also shown to be
    // refused as the other. Further members are ignored, but a missing, numeric or null one makes
    // the content invalid.
    const Case cases[] = {
        {"", false, false},
        {"not json", false, false},
        {"[]", false, false},
        {R"({"deviceId":"d","rmmType":"ConnectWise"})", true, false},
        {R"({"deviceId":"d","rmmType":"Other","site":7,"x":[1]})", true, false},
        {R"({"deviceId":"d"})", false, false},
        {R"({"deviceId":5,"rmmType":"ConnectWise"})", false, false},
        {R"({"workspace":"acme","userName":"alice"})", false, true},
        {R"({"userName":"alice","workspace":"acme","extra":true})", false, true},
        {R"({"workspace":"acme"})", false, false},
        {R"({"workspace":"acme","userName":null})", false, false},
    };
    for (const Case& c : cases) {
      QVERIFY2(parseRmmDetails(c.content).has_value() == c.rmm, c.content);
      QVERIFY2(parseLoginDetails(c.content).has_value() == c.login, c.content);
    }
    auto r = parseRmmDetails(R"({"deviceId":"d-9","rmmType":"ConnectWise","site":1})");
    QCOMPARE(r->deviceId, QString("d-9"));
    QCOMPARE(r->rmmType, QString("ConnectWise"));
  }

  void deletingTheCredentialFile() {
    makeFolder();
    WriteBytes(file(kUserCredsFile), "cred");
    // Shows that the file was there, so its absence below is the result of the delete.
    QVERIFY(signInFileExists(kUserCredsFile));
    deleteUserCredFile();
    QVERIFY(!signInFileExists(kUserCredsFile));
    deleteUserCredFile();  // a second delete reports nothing
  }
};

// Runs with a QCoreApplication, so these tests need no display.
QTEST_GUILESS_MAIN(LoginFilesTest)
#include "login_files_test.moc"
