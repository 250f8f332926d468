#include "server/DnsSdAnnouncer.h"
#include "server/IdentityCache.h"
#include "server/ListenerAccess.h"
#include "server/ListenerCertificate.h"
#include "server/ListenerSettings.h"
#include "server/MachineId.h"
#include "server/ServiceName.h"
#include "server/TxtRecord.h"
#include "server/Upstream.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslKey>
#include <QTemporaryDir>
#include <QTest>

using namespace trevok;

Q_DECLARE_METATYPE(trevok::ListenerRoute)
Q_DECLARE_METATYPE(trevok::CallerKind)
Q_DECLARE_METATYPE(trevok::CertificateAndKey)

namespace {

// The server's answers about a request's credentials.
enum class Answer { Ann, Bob, Admin, Anonymous, Refused, CannotTell };

std::optional<CallerIdentity> serverAnswer(Answer answer) {
    switch (answer) {
    case Answer::Ann:
        return CallerIdentity{CallerKind::User, QStringLiteral("ann"), {}};
    case Answer::Bob:
        return CallerIdentity{CallerKind::User, QStringLiteral("bob"), {}};
    case Answer::Admin:
        return CallerIdentity{CallerKind::Administrator, QStringLiteral("admin"), {}};
    case Answer::Anonymous:
        return CallerIdentity{CallerKind::Anonymous, {}, {}};
    case Answer::Refused:
        return CallerIdentity{
            CallerKind::Unresolved, {}, QStringLiteral("Name or password is incorrect.")};
    case Answer::CannotTell:
        break;
    }
    return std::nullopt;
}

} // namespace

class TestListenerLogic : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void txtRecordHasExactlyFourKeys_data() {
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("expected");
        QTest::newRow("small") << 7 << QStringLiteral("7");
        QTest::newRow("typical") << 49152 << QStringLiteral("49152");
        QTest::newRow("highest") << 65535 << QStringLiteral("65535");
        QTest::newRow("round") << 5000 << QStringLiteral("5000");
    }
    void txtRecordHasExactlyFourKeys() {
        QFETCH(int, port);
        QFETCH(QString, expected);
        // As start-up builds it: three entries first, "port" once the listener runs.
        TxtRecordDictionary record = txtRecordDictionary(QStringLiteral("00:1A:2B:3C:4D:5E"));
        QCOMPARE(record.size(), 3);
        setTxtRecordPort(record, quint16(port));
        QCOMPARE(record.keys(),
                 (QStringList{QStringLiteral("Edition"), QStringLiteral("Machine ID"),
                              QStringLiteral("Version"), QStringLiteral("port")}));
        QCOMPARE(record.value(QStringLiteral("Edition")), QStringLiteral("Server"));
        QCOMPARE(record.value(QStringLiteral("Version")), QStringLiteral("1.0"));
        QCOMPARE(record.value(QStringLiteral("Machine ID")), QStringLiteral("00:1A:2B:3C:4D:5E"));
        QCOMPARE(record.value(QStringLiteral("port")), expected);
        QVERIFY(QRegularExpression(QStringLiteral("^[1-9][0-9]*$"))
                    .match(record.value(QStringLiteral("port")))
                    .hasMatch());
        QCOMPARE(txtRecordDictionary(QStringLiteral("00:1A:2B:3C:4D:5E"), quint16(port)), record);
    }

    void txtRecordEncodesKeyValueStrings() {
        const QList<QByteArray> strings =
            encodeTxtRecord(txtRecordDictionary(QStringLiteral("0A:0B:0C:0D:0E:0F"), 5984));
        QCOMPARE(strings, (QList<QByteArray>{"Edition=Server", "Machine ID=0A:0B:0C:0D:0E:0F",
                                             "Version=1.0", "port=5984"}));
    }

    void txtRecordLeavesOutWhatDoesNotFit() {
        TxtRecordDictionary record;
        record.insert(QStringLiteral("ok"), QStringLiteral("1"));
        record.insert(QStringLiteral("long"), QString(300, QLatin1Char('x')));
        QTest::ignoreMessage(QtWarningMsg, "DNS-SD: TXT entry \"long\" cannot be announced");
        QCOMPARE(encodeTxtRecord(record), QList<QByteArray>{"ok=1"});
    }

    void macAddressText_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("example") << QByteArray::fromHex("001a2b3c4d5e")
                                 << QStringLiteral("00:1A:2B:3C:4D:5E");
        QTest::newRow("below sixteen")
            << QByteArray::fromHex("0a0b0c0d0e0f") << QStringLiteral("0A:0B:0C:0D:0E:0F");
        QTest::newRow("zero") << QByteArray(6, '\0') << QStringLiteral("00:00:00:00:00:00");
        QTest::newRow("all ones") << QByteArray(6, '\xff') << QStringLiteral("FF:FF:FF:FF:FF:FF");
    }
    void macAddressText() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        std::array<uint8_t, 6> address{};
        std::copy_n(reinterpret_cast<const uint8_t*>(bytes.constData()), 6, address.begin());
        QCOMPARE(formatMacAddress(address), text);
        QCOMPARE(formatMacAddress(address).size(), 17);
    }

    void missingEn0LogsAndFallsBack() {
        const std::vector<HardwareInterface> interfaces = {
            {QStringLiteral("lo"), {0, 0, 0, 0, 0, 0}, true},
            {QStringLiteral("veth0"), {0, 0, 0, 0, 0, 0}, false},
            {QStringLiteral("eth0"), {0x02, 0x42, 0xac, 0x11, 0x00, 0x02}, false},
            {QStringLiteral("eth1"), {0x02, 0x42, 0xac, 0x11, 0x00, 0x03}, false},
        };
        QTest::ignoreMessage(QtWarningMsg, "Error: if_nametoindex failure");
        QTest::ignoreMessage(QtInfoMsg, "Mac Address: 02:42:AC:11:00:02");
        QCOMPARE(getMacAddress(0, interfaces), QStringLiteral("02:42:AC:11:00:02"));
    }

    void missingEn0WithoutAnyAddressGivesZeros() {
        QTest::ignoreMessage(QtWarningMsg, "Error: if_nametoindex failure");
        QTest::failOnWarning(QRegularExpression(QStringLiteral("^Mac Address")));
        const std::vector<HardwareInterface> onlyLoopback = {
            {QStringLiteral("lo"), {0, 0, 0, 0, 0, 1}, true}};
        QCOMPARE(getMacAddress(0, onlyLoopback), QStringLiteral("00:00:00:00:00:00"));
    }

    void presentEn0IsPreferred() {
        const std::vector<HardwareInterface> interfaces = {
            {QStringLiteral("eth0"), {1, 2, 3, 4, 5, 6}, false},
            {QStringLiteral("en0"), {0x0a, 0, 0, 0, 0, 0x0b}, false},
        };
        QTest::ignoreMessage(QtInfoMsg, "Mac Address: 0A:00:00:00:00:0B");
        QCOMPARE(getMacAddress(3, interfaces), QStringLiteral("0A:00:00:00:00:0B"));
    }

    void machineIdentifierOfThisMachineHasTheTextForm() {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Error: ")));
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral("^Mac Address: ")));
        const QString id = getMacAddress();
        QVERIFY2(QRegularExpression(QStringLiteral("^([0-9A-F]{2}:){5}[0-9A-F]{2}$"))
                     .match(id)
                     .hasMatch(),
                 qPrintable(id));
    }

    void serviceNameKeepsBlanksAndNonAscii_data() {
        QTest::addColumn<QString>("full");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << QStringLiteral("Ann") << QStringLiteral("studio")
                               << QStringLiteral("Ann @ studio");
        QTest::newRow("blanks") << QStringLiteral("Ann  Marie Smith ")
                                << QStringLiteral("Ann's Mac mini")
                                << QStringLiteral("Ann  Marie Smith  @ Ann's Mac mini");
        QTest::newRow("non-ascii")
            << QStringLiteral(u"Jürgen Groß") << QStringLiteral(u"Büro-Rechner 東京")
            << QStringLiteral(u"Jürgen Groß @ Büro-Rechner 東京");
    }
    void serviceNameKeepsBlanksAndNonAscii() {
        QFETCH(QString, full);
        QFETCH(QString, host);
        QFETCH(QString, expected);
        QCOMPARE(composeServiceName(full, host), expected);
    }

    void fullNameFromGecos_data() {
        QTest::addColumn<QByteArray>("gecos");
        QTest::addColumn<QString>("expected");
        QTest::newRow("fields") << QByteArray("Ann Smith,Room 4,555,")
                                << QStringLiteral("Ann Smith");
        QTest::newRow("name only") << QByteArray("Jürgen Groß") << QStringLiteral(u"Jürgen Groß");
        QTest::newRow("empty") << QByteArray("") << QStringLiteral("ann");
        QTest::newRow("empty first field") << QByteArray(",,,") << QStringLiteral("ann");
    }
    void fullNameFromGecos() {
        QFETCH(QByteArray, gecos);
        QFETCH(QString, expected);
        QCOMPARE(fullNameFromPasswordEntry(gecos, "ann"), expected);
    }

    void prettyHostName_data() {
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<QString>("expected");
        QTest::newRow("double quoted")
            << QByteArray("CHASSIS=laptop\nPRETTY_HOSTNAME=\"Ann's Laptop\"\n")
            << QStringLiteral("Ann's Laptop");
        QTest::newRow("single quoted")
            << QByteArray("PRETTY_HOSTNAME='Büro 2'\n") << QStringLiteral(u"Büro 2");
        QTest::newRow("bare") << QByteArray("PRETTY_HOSTNAME=studio\n") << QStringLiteral("studio");
        QTest::newRow("escaped quote")
            << QByteArray("PRETTY_HOSTNAME=\"The \\\"Den\\\"\"") << QStringLiteral("The \"Den\"");
        QTest::newRow("absent") << QByteArray("CHASSIS=server\n") << QString();
    }
    void prettyHostName() {
        QFETCH(QByteArray, contents);
        QFETCH(QString, expected);
        QCOMPARE(prettyHostNameFromMachineInfo(contents), expected);
    }

    void serviceTypeWithoutTrailingDot() {
        QCOMPARE(DnsSdAnnouncer::avahiServiceType(QStringLiteral("_trevok-sync._tcp.")),
                 QStringLiteral("_trevok-sync._tcp"));
        QCOMPARE(DnsSdAnnouncer::avahiServiceType(QStringLiteral("_trevok-sync._tcp")),
                 QStringLiteral("_trevok-sync._tcp"));
    }

    void listenerRoutes_data() {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<ListenerRoute>("route");
        QTest::addColumn<QString>("userName");
        using R = ListenerRoute;
        const QString none;
        QTest::newRow("root") << QByteArray("/") << R::Root << none;
        QTest::newRow("session") << QByteArray("/_session") << R::Session << none;
        QTest::newRow("uuids with count") << QByteArray("/_uuids?count=10") << R::Uuids << none;
        const QString ann = QStringLiteral("ann");
        QTest::newRow("user db") << QByteArray("/trevok_user_db_ann") << R::UserDatabase << ann;
        QTest::newRow("user db slash")
            << QByteArray("/trevok_user_db_ann/") << R::UserDatabase << ann;
        QTest::newRow("user db changes")
            << QByteArray("/trevok_user_db_ann/_changes?feed=continuous&since=0") << R::UserDatabase
            << ann;
        QTest::newRow("design doc encoded")
            << QByteArray("/trevok_user_db_ann/_design%2Fsecurity") << R::UserDatabase << ann;
        QTest::newRow("encoded prefix")
            << QByteArray("/trevok%5Fuser%5Fdb%5Fann/doc") << R::UserDatabase << ann;
        QTest::newRow("prefix look-alike")
            << QByteArray("/trevok_user_db_annb") << R::UserDatabase << QStringLiteral("annb");
        QTest::newRow("user db with punctuation") << QByteArray("/trevok_user_db_a%24b(c)")
                                                  << R::UserDatabase << QStringLiteral("a$b(c)");
        QTest::newRow("own user doc") << QByteArray("/_users/org.couchdb.user:ann")
                                      << R::UsersDocument << QStringLiteral("ann");
        QTest::newRow("own user doc encoded")
            << QByteArray("/_users/org.couchdb.user%3Aj%C3%BCrgen") << R::UsersDocument
            << QStringLiteral(u"jürgen");

        QTest::newRow("config") << QByteArray("/_config") << R::Forbidden << none;
        QTest::newRow("config admins")
            << QByteArray("/_config/admins/admin") << R::Forbidden << none;
        QTest::newRow("all dbs") << QByteArray("/_all_dbs") << R::Forbidden << none;
        QTest::newRow("replicator") << QByteArray("/_replicator") << R::Forbidden << none;
        QTest::newRow("master") << QByteArray("/trevok_master") << R::Forbidden << none;
        QTest::newRow("users db") << QByteArray("/_users") << R::Forbidden << none;
        QTest::newRow("users all docs") << QByteArray("/_users/_all_docs") << R::Forbidden << none;
        QTest::newRow("users prefix only")
            << QByteArray("/_users/org.couchdb.user:") << R::Forbidden << none;
        QTest::newRow("session below") << QByteArray("/_session/x") << R::Forbidden << none;
        QTest::newRow("bare prefix") << QByteArray("/trevok_user_db_") << R::Forbidden << none;
        QTest::newRow("dot dot") << QByteArray("/trevok_user_db_ann/../_config") << R::Forbidden
                                 << none;
        QTest::newRow("encoded dot dot")
            << QByteArray("/trevok_user_db_ann/%2e%2E/_config") << R::Forbidden << none;
        QTest::newRow("encoded slash in db")
            << QByteArray("/trevok_user_db_ann%2F..%2F_config") << R::Forbidden << none;
        QTest::newRow("encoded nul")
            << QByteArray("/trevok_user_db_ann%00") << R::Forbidden << none;
        QTest::newRow("upper case db") << QByteArray("/trevok_user_db_ANN") << R::Forbidden << none;
        QTest::newRow("double slash") << QByteArray("//trevok_user_db_ann") << R::Forbidden << none;
        QTest::newRow("empty inner segment")
            << QByteArray("/trevok_user_db_ann//doc") << R::Forbidden << none;
        QTest::newRow("dot") << QByteArray("/./_config") << R::Forbidden << none;
        QTest::newRow("utils") << QByteArray("/_utils/") << R::Forbidden << none;

        QTest::newRow("absolute form")
            << QByteArray("http://127.0.0.1:5984/_config") << R::Malformed << none;
        QTest::newRow("asterisk") << QByteArray("*") << R::Malformed << none;
        QTest::newRow("broken escape")
            << QByteArray("/trevok_user_db_ann/%zz") << R::Malformed << none;
        QTest::newRow("cut escape") << QByteArray("/trevok_user_db_ann/%2") << R::Malformed << none;
        QTest::newRow("fragment") << QByteArray("/trevok_user_db_ann#x") << R::Malformed << none;
    }
    void listenerRoutes() {
        QFETCH(QByteArray, target);
        QFETCH(ListenerRoute, route);
        QFETCH(QString, userName);
        const ListenerTarget t =
            classifyListenerTarget(std::string_view(target.constData(), target.size()));
        QCOMPARE(t.route, route);
        QCOMPARE(t.userName, userName);
        if (route == ListenerRoute::Forbidden || route == ListenerRoute::Malformed)
            QVERIFY(!t.reason.isEmpty());
    }

    void callerFromSessionAnswer_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("known");
        QTest::addColumn<CallerKind>("kind");
        QTest::addColumn<QString>("name");
        using K = CallerKind;
        QTest::newRow("user") << 200
                              << QByteArray(R"({"ok":true,"userCtx":{"name":"ann","roles":[]}})")
                              << true << K::User << QStringLiteral("ann");
        QTest::newRow("user with roles")
            << 200 << QByteArray(R"({"userCtx":{"name":"ann","roles":["editors"]}})") << true
            << K::User << QStringLiteral("ann");
        QTest::newRow("administrator")
            << 200 << QByteArray(R"({"userCtx":{"name":"admin","roles":["_admin"]}})") << true
            << K::Administrator << QStringLiteral("admin");
        QTest::newRow("admin role on another name")
            << 200 << QByteArray(R"({"userCtx":{"name":"eve","roles":["x","_admin"]}})") << true
            << K::Administrator << QStringLiteral("eve");
        QTest::newRow("administrator's name without the role")
            << 200 << QByteArray(R"({"userCtx":{"name":"admin","roles":[]}})") << true
            << K::Administrator << QStringLiteral("admin");
        QTest::newRow("admin party")
            << 200 << QByteArray(R"({"userCtx":{"name":null,"roles":["_admin"]}})") << true
            << K::Administrator << QString();
        QTest::newRow("anonymous") << 200 << QByteArray(R"({"userCtx":{"name":null,"roles":[]}})")
                                   << true << K::Anonymous << QString();
        QTest::newRow("refused") << 401
                                 << QByteArray(R"({"error":"unauthorized","reason":"Name or )"
                                               R"(password is incorrect."})")
                                 << true << K::Unresolved << QString();
        QTest::newRow("refused without body")
            << 403 << QByteArray() << true << K::Unresolved << QString();
        QTest::newRow("server error")
            << 500 << QByteArray(R"({"error":"x"})") << false << K::Unresolved << QString();
        QTest::newRow("no user context")
            << 200 << QByteArray(R"({"ok":true})") << false << K::Unresolved << QString();
        QTest::newRow("not json") << 200 << QByteArray("<html>") << false << K::Unresolved
                                  << QString();
        QTest::newRow("name not a string")
            << 200 << QByteArray(R"({"userCtx":{"name":["ann"],"roles":[]}})") << false
            << K::Unresolved << QString();
        QTest::newRow("empty name") << 200 << QByteArray(R"({"userCtx":{"name":"","roles":[]}})")
                                    << false << K::Unresolved << QString();
    }
    void callerFromSessionAnswer() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, known);
        QFETCH(CallerKind, kind);
        QFETCH(QString, name);
        const auto caller =
            callerIdentityFromSession(status, std::string_view(body.constData(), body.size()));
        QCOMPARE(caller.has_value(), known);
        if (!caller)
            return;
        QCOMPARE(caller->kind, kind);
        if (kind != CallerKind::Unresolved)
            QCOMPARE(caller->name, name);
        else
            QVERIFY(!caller->reason.isEmpty());
    }

    void accessForCaller_data() {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<CallerKind>("kind");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("status");
        using K = CallerKind;
        const QString ann = QStringLiteral("ann");
        const QString bob = QStringLiteral("bob");
        const QString admin = QStringLiteral("admin");
        const QString none;
        // Anonymous callers reach the three open routes, nothing else.
        QTest::newRow("anonymous root") << QByteArray("/") << K::Anonymous << none << 0;
        QTest::newRow("anonymous session") << QByteArray("/_session") << K::Anonymous << none << 0;
        QTest::newRow("anonymous uuids") << QByteArray("/_uuids") << K::Anonymous << none << 0;
        QTest::newRow("anonymous user db")
            << QByteArray("/trevok_user_db_ann") << K::Anonymous << none << 401;
        QTest::newRow("anonymous user doc")
            << QByteArray("/_users/org.couchdb.user:ann") << K::Anonymous << none << 401;
        // A user reaches his own things.
        QTest::newRow("own db") << QByteArray("/trevok_user_db_ann/x") << K::User << ann << 0;
        QTest::newRow("own doc") << QByteArray("/_users/org.couchdb.user:ann") << K::User << ann
                                 << 0;
        QTest::newRow("user root") << QByteArray("/") << K::User << ann << 0;
        QTest::newRow("user session") << QByteArray("/_session") << K::User << ann << 0;
        // ... and nobody else's.
        QTest::newRow("other's db") << QByteArray("/trevok_user_db_bob") << K::User << ann << 403;
        QTest::newRow("prefix of own name")
            << QByteArray("/trevok_user_db_an") << K::User << ann << 403;
        QTest::newRow("own name as prefix")
            << QByteArray("/trevok_user_db_anna") << K::User << ann << 403;
        QTest::newRow("other's doc")
            << QByteArray("/_users/org.couchdb.user:bob") << K::User << ann << 403;
        QTest::newRow("other's doc by case")
            << QByteArray("/_users/org.couchdb.user:Ann") << K::User << ann << 403;
        QTest::newRow("user's master") << QByteArray("/trevok_master") << K::User << ann << 403;
        QTest::newRow("user's project") << QByteArray("/trevok_project_x") << K::User << ann << 403;
        QTest::newRow("user's replicator") << QByteArray("/_replicator") << K::User << ann << 403;
        QTest::newRow("user's all dbs") << QByteArray("/_all_dbs") << K::User << bob << 403;
        // The administrator reaches nothing at all.
        QTest::newRow("admin root") << QByteArray("/") << K::Administrator << admin << 403;
        QTest::newRow("admin session")
            << QByteArray("/_session") << K::Administrator << admin << 403;
        QTest::newRow("admin uuids") << QByteArray("/_uuids") << K::Administrator << admin << 403;
        QTest::newRow("admin named db")
            << QByteArray("/trevok_user_db_admin") << K::Administrator << admin << 403;
        QTest::newRow("admin own doc")
            << QByteArray("/_users/org.couchdb.user:admin") << K::Administrator << admin << 403;
        // Credentials the server refused reach nothing either.
        QTest::newRow("refused root") << QByteArray("/") << K::Unresolved << none << 401;
        QTest::newRow("refused session") << QByteArray("/_session") << K::Unresolved << none << 401;
        QTest::newRow("refused db")
            << QByteArray("/trevok_user_db_ann") << K::Unresolved << none << 401;
        QTest::newRow("malformed") << QByteArray("/%zz") << K::User << ann << 400;
    }
    void accessForCaller() {
        QFETCH(QByteArray, target);
        QFETCH(CallerKind, kind);
        QFETCH(QString, name);
        QFETCH(int, status);
        CallerIdentity caller;
        caller.kind = kind;
        caller.name = name;
        caller.reason = QStringLiteral("Name or password is incorrect.");
        const AccessDecision decision = decideAccess(
            classifyListenerTarget(std::string_view(target.constData(), target.size())), caller);
        QCOMPARE(decision.status, status);
        QCOMPARE(decision.forwarded(), status == 0);
        if (status) {
            QCOMPARE(QByteArray::fromStdString(decision.error),
                     status == 401   ? QByteArray("unauthorized")
                     : status == 403 ? QByteArray("forbidden")
                                     : QByteArray("bad_request"));
            QVERIFY(!decision.reason.isEmpty());
        }
    }

    // Every credential shape against every answer the server can give: the
    // whole decision, including when the server is not asked at all.
    void decisionOnARequest_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArrayList>("authorizations");
        QTest::addColumn<QByteArrayList>("cookies");
        QTest::addColumn<bool>("oddFraming");
        QTest::addColumn<int>("answer"); // an Answer
        QTest::addColumn<bool>("asks");  // whether the server is to be asked
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("closes");
        QTest::addColumn<QString>("forUser");
        const QByteArray basic = "Basic " + QByteArray("ann:pw").toBase64();
        const QByteArray session = "AuthSession=YW5u";
        const QByteArrayList none;
        const QByteArray annDb = "/trevok_user_db_ann/doc";
        const QString nobody;
        const QString ann = QStringLiteral("ann");
        struct Shape {
            const char* name;
            QByteArrayList authorizations;
            QByteArrayList cookies;
        };
        const Shape shapes[] = {
            {"basic", {basic}, {}},
            {"cookie", {}, {session}},
            {"basic and cookie", {basic}, {"theme=dark; " + session}},
        };
        // The answer decides for every plain shape alike.
        for (const Shape& shape : shapes) {
            const auto row = [&](const char* what) -> QTestData& {
                return QTest::addRow("%s, %s", shape.name, what)
                       << QByteArray("GET") << annDb << shape.authorizations << shape.cookies
                       << false;
            };
            row("ann's own") << int(Answer::Ann) << true << 0 << false << ann;
            row("bob") << int(Answer::Bob) << true << 403 << false << nobody;
            row("administrator") << int(Answer::Admin) << true << 403 << false << nobody;
            row("refused") << int(Answer::Refused) << true << 401 << false << nobody;
            row("read as none") << int(Answer::Anonymous) << true << 401 << false << nobody;
            row("server cannot tell") << int(Answer::CannotTell) << true << 502 << true << nobody;
        }
        QTest::newRow("no credentials: not asked, anonymous")
            << QByteArray("GET") << annDb << none << none << false << int(Answer::CannotTell)
            << false << 401 << false << nobody;
        QTest::newRow("no credentials, open route")
            << QByteArray("GET") << QByteArray("/_uuids") << none << none << false
            << int(Answer::CannotTell) << false << 0 << false << nobody;
        QTest::newRow("user on an open route is still seen")
            << QByteArray("GET") << QByteArray("/") << QByteArrayList{basic} << none << false
            << int(Answer::Ann) << true << 0 << false << ann;
        // Refused before anyone is asked, whatever the server would say.
        QTest::newRow("ambiguous credentials")
            << QByteArray("GET") << annDb << QByteArrayList{basic, basic} << none << false
            << int(Answer::Ann) << false << 401 << false << nobody;
        QTest::newRow("two session cookies")
            << QByteArray("GET") << annDb << none << QByteArrayList{session + "; authsession=YWRt"}
            << false << int(Answer::Ann) << false << 401 << false << nobody;
        QTest::newRow("forbidden target")
            << QByteArray("GET") << QByteArray("/_all_dbs") << QByteArrayList{basic} << none
            << false << int(Answer::Ann) << false << 403 << false << nobody;
        QTest::newRow("malformed target")
            << QByteArray("GET") << QByteArray("/%zz") << QByteArrayList{basic} << none << false
            << int(Answer::Ann) << false << 400 << true << nobody;
        QTest::newRow("framing read two ways")
            << QByteArray("PUT") << annDb << QByteArrayList{basic} << none << true
            << int(Answer::Ann) << false << 400 << true << nobody;
        // The target is refused before the framing, as the server would never see either.
        QTest::newRow("forbidden target with odd framing")
            << QByteArray("GET") << QByteArray("/_config") << none << none << true
            << int(Answer::Ann) << false << 403 << false << nobody;
    }
    void decisionOnARequest() {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(QByteArrayList, authorizations);
        QFETCH(QByteArrayList, cookies);
        QFETCH(bool, oddFraming);
        QFETCH(int, answer);
        QFETCH(bool, asks);
        QFETCH(int, status);
        QFETCH(bool, closes);
        QFETCH(QString, forUser);
        ListenerRequest request;
        request.method = method.toStdString();
        request.target = target.toStdString();
        for (const QByteArray& v : authorizations)
            request.authorizations.push_back(v.toStdString());
        for (const QByteArray& v : cookies)
            request.cookies.push_back(v.toStdString());
        request.unsupportedFraming = oddFraming;

        const AccessDecision screened = screenRequest(request);
        const auto credentials = credentialsToCheck(request);
        QCOMPARE(screened.forwarded() && credentials.has_value(), asks);
        if (credentials) {
            // Exactly the fields that go upstream are asked about.
            QCOMPARE(credentials->authorization.has_value(), !authorizations.isEmpty());
            QCOMPARE(credentials->cookie.has_value(), !cookies.isEmpty());
            if (!cookies.isEmpty())
                QCOMPARE(QByteArray::fromStdString(*credentials->cookie), cookies.front());
        }
        const AccessDecision decision = decideAccess(request, serverAnswer(Answer(answer)));
        QCOMPARE(decision.status, status);
        QCOMPARE(decision.closesConnection, closes);
        QCOMPARE(decision.userName, forUser);
        if (!screened.forwarded()) {
            QCOMPARE(decision.status, screened.status);
            QCOMPARE(decision.reason, screened.reason);
        }
        if (status)
            QVERIFY(!decision.reason.isEmpty() && !decision.error.empty());
    }

    void loginDecision_data() {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("closes");
        const QByteArray form = "application/x-www-form-urlencoded";
        const QByteArray json = "application/json";
        QTest::newRow("user form") << form << QByteArray("name=ann&password=pw") << 0 << false;
        QTest::newRow("user json")
            << json << QByteArray(R"({"name":"ann","password":"pw"})") << 0 << false;
        QTest::newRow("admin form") << form << QByteArray("name=admin&password=x") << 403 << false;
        QTest::newRow("admin encoded")
            << form << QByteArray("n%61me=%61dmin&password=x") << 403 << false;
        QTest::newRow("admin second")
            << form << QByteArray("name=ann&username=admin") << 403 << false;
        QTest::newRow("admin json")
            << json << QByteArray(R"({"name":"admin","password":"x"})") << 403 << false;
        QTest::newRow("unreadable json") << json << QByteArray("{\"name\":") << 400 << true;
    }
    void loginDecision() {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(bool, closes);
        const AccessDecision decision = decideLogin(contentType.toStdString(), body.toStdString());
        QCOMPARE(decision.status, status);
        QCOMPARE(decision.closesConnection, closes);
    }

    void issuedSessionOnlyForAUser_data() {
        QTest::addColumn<int>("answer");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("namesTheAdministrator");
        QTest::newRow("user") << int(Answer::Ann) << 0 << false;
        QTest::newRow("administrator") << int(Answer::Admin) << 403 << true;
        QTest::newRow("anonymous") << int(Answer::Anonymous) << 403 << false;
        QTest::newRow("refused") << int(Answer::Refused) << 403 << false;
        QTest::newRow("server cannot tell") << int(Answer::CannotTell) << 403 << false;
    }
    void issuedSessionOnlyForAUser() {
        QFETCH(int, answer);
        QFETCH(int, status);
        QFETCH(bool, namesTheAdministrator);
        const AccessDecision decision = decideIssuedSession(serverAnswer(Answer(answer)));
        QCOMPARE(decision.status, status);
        if (status) {
            QVERIFY(decision.closesConnection);
            QCOMPARE(decision.reason.contains(QStringLiteral("administrator")),
                     namesTheAdministrator);
        }
    }

    void credentialsReadOneWayOnly_data() {
        QTest::addColumn<QByteArrayList>("authorizations");
        QTest::addColumn<QByteArrayList>("cookies");
        QTest::addColumn<bool>("plain");
        const QByteArray basic = "Basic " + QByteArray("ann:pw").toBase64();
        QTest::newRow("none") << QByteArrayList{} << QByteArrayList{} << true;
        QTest::newRow("basic") << QByteArrayList{basic} << QByteArrayList{} << true;
        QTest::newRow("basic lower case")
            << QByteArrayList{"basic " + QByteArray("ann:pw").toBase64()} << QByteArrayList{}
            << true;
        // The server's reading decides who this is; the form is plain.
        QTest::newRow("stray dot") << QByteArrayList{basic + "."} << QByteArrayList{} << true;
        QTest::newRow("bearer") << QByteArrayList{"Bearer abc.def-ghi"} << QByteArrayList{} << true;
        QTest::newRow("two fields") << QByteArrayList{basic, basic} << QByteArrayList{} << false;
        QTest::newRow("two blanks") << QByteArrayList{"Basic  " + QByteArray("ann:pw").toBase64()}
                                    << QByteArrayList{} << false;
        QTest::newRow("tab") << QByteArrayList{"Basic\t" + QByteArray("ann:pw").toBase64()}
                             << QByteArrayList{} << false;
        QTest::newRow("trailing blank") << QByteArrayList{basic + " "} << QByteArrayList{} << false;
        QTest::newRow("leading blank") << QByteArrayList{" " + basic} << QByteArrayList{} << false;
        QTest::newRow("inner blank")
            << QByteArrayList{"Basic YW5u OnB3"} << QByteArrayList{} << false;
        QTest::newRow("scheme only") << QByteArrayList{"Basic"} << QByteArrayList{} << false;
        QTest::newRow("empty") << QByteArrayList{""} << QByteArrayList{} << false;
        QTest::newRow("auth params")
            << QByteArrayList{"Digest username=\"ann\", realm=\"x\""} << QByteArrayList{} << false;
        QTest::newRow("control byte")
            << QByteArrayList{"Basic YW5u\x01OnB3"} << QByteArrayList{} << false;
        QTest::newRow("padding inside")
            << QByteArrayList{"Basic YW5u=OnB3"} << QByteArrayList{} << false;

        QTest::newRow("session cookie")
            << QByteArrayList{} << QByteArrayList{"AuthSession=YW5u"} << true;
        QTest::newRow("several cookies")
            << QByteArrayList{} << QByteArrayList{"theme=dark; AuthSession=YW5u;x=1"} << true;
        QTest::newRow("quoted value")
            << QByteArrayList{} << QByteArrayList{"AuthSession=\"YW5u\""} << true;
        QTest::newRow("cookie and basic")
            << QByteArrayList{basic} << QByteArrayList{"AuthSession=YW5u"} << true;
        QTest::newRow("two cookie fields")
            << QByteArrayList{} << QByteArrayList{"AuthSession=YW5u", "x=1"} << false;
        QTest::newRow("two sessions")
            << QByteArrayList{} << QByteArrayList{"AuthSession=YW5u; AuthSession=YWRt"} << false;
        QTest::newRow("two sessions by case")
            << QByteArrayList{} << QByteArrayList{"AuthSession=YW5u; authsession=YWRt"} << false;
        QTest::newRow("blank before equals")
            << QByteArrayList{} << QByteArrayList{"AuthSession =YWRt"} << false;
        QTest::newRow("blank after equals")
            << QByteArrayList{} << QByteArrayList{"AuthSession= YWRt"} << false;
        QTest::newRow("tab before equals")
            << QByteArrayList{} << QByteArrayList{"AuthSession\t=YWRt"} << false;
        QTest::newRow("two blanks after separator")
            << QByteArrayList{} << QByteArrayList{"x=1;  AuthSession=YWRt"} << false;
        QTest::newRow("trailing separator")
            << QByteArrayList{} << QByteArrayList{"AuthSession=YWRt;"} << false;
        QTest::newRow("no equals") << QByteArrayList{} << QByteArrayList{"AuthSession"} << false;
        QTest::newRow("comma") << QByteArrayList{} << QByteArrayList{"a=1,AuthSession=x"} << false;
        QTest::newRow("empty cookie") << QByteArrayList{} << QByteArrayList{""} << false;
    }
    void credentialsReadOneWayOnly() {
        QFETCH(QByteArrayList, authorizations);
        QFETCH(QByteArrayList, cookies);
        QFETCH(bool, plain);
        std::vector<std::string_view> a, c;
        for (const QByteArray& v : authorizations)
            a.emplace_back(v.constData(), v.size());
        for (const QByteArray& v : cookies)
            c.emplace_back(v.constData(), v.size());
        const QString problem = ambiguousCredentials(a, c);
        QVERIFY2(problem.isEmpty() == plain, qPrintable(problem));
    }

    void sessionCookieOfALogin_data() {
        QTest::addColumn<QByteArray>("setCookie");
        QTest::addColumn<QByteArray>("cookie");
        QTest::newRow("express") << QByteArray("AuthSession=YW5uOjY1; Path=/; HttpOnly")
                                 << QByteArray("AuthSession=YW5uOjY1");
        QTest::newRow("bare") << QByteArray("AuthSession=abc") << QByteArray("AuthSession=abc");
        QTest::newRow("cleared") << QByteArray("AuthSession=; Path=/; Expires=Thu, 01 Jan 1970")
                                 << QByteArray();
        QTest::newRow("other cookie") << QByteArray("theme=dark; Path=/") << QByteArray();
    }
    void sessionCookieOfALogin() {
        QFETCH(QByteArray, setCookie);
        QFETCH(QByteArray, cookie);
        const auto found =
            sessionCookieFromSetCookie(std::string_view(setCookie.constData(), setCookie.size()));
        QCOMPARE(found.has_value(), !cookie.isEmpty());
        if (found)
            QCOMPARE(QByteArray::fromStdString(*found), cookie);
    }

    void identityCacheKeepsAnswersBriefly() {
        using namespace std::chrono_literals;
        IdentityCache cache(10s, 3);
        const auto t0 = IdentityCache::Clock::time_point{} + 1h;
        const CallerIdentity ann{CallerKind::User, QStringLiteral("ann"), {}};
        const CallerIdentity admin{CallerKind::Administrator, QStringLiteral("admin"), {}};
        const std::string annKey = IdentityCache::keyFor("Basic YW5uOnB3", std::nullopt);
        QCOMPARE(cache.find(annKey, t0), std::nullopt);
        cache.store(annKey, ann, t0);
        QCOMPARE(cache.find(annKey, t0 + 9s)->name, QStringLiteral("ann"));
        QCOMPARE(cache.find(annKey, t0 + 10s), std::nullopt);
        // One byte more, or the same bytes in the other field, is another credential.
        QCOMPARE(cache.find(IdentityCache::keyFor("Basic YW5uOnB3.", std::nullopt), t0),
                 std::nullopt);
        QCOMPARE(cache.find(IdentityCache::keyFor(std::nullopt, "Basic YW5uOnB3"), t0),
                 std::nullopt);
        QVERIFY(IdentityCache::keyFor("a", "b") != IdentityCache::keyFor("a;1:b", std::nullopt));
        QVERIFY(IdentityCache::keyFor("", std::nullopt) !=
                IdentityCache::keyFor(std::nullopt, std::nullopt));

        // Bounded: the oldest answer goes first.
        cache.store("k2", admin, t0 + 1s);
        cache.store("k3", admin, t0 + 2s);
        cache.store("k4", admin, t0 + 3s);
        QCOMPARE(cache.size(), std::size_t(3));
        QCOMPARE(cache.find(annKey, t0 + 4s), std::nullopt);
        QCOMPARE(cache.find("k4", t0 + 4s)->kind, CallerKind::Administrator);
        // Stored again, an answer lives from its new time.
        cache.store("k2", ann, t0 + 8s);
        QCOMPARE(cache.find("k2", t0 + 17s)->kind, CallerKind::User);
        QCOMPARE(cache.find("k3", t0 + 17s), std::nullopt);
        // Expired answers make room without pushing out live ones.
        cache.store("k5", ann, t0 + 14s);
        QVERIFY(cache.find("k2", t0 + 14s).has_value());
        QVERIFY(cache.find("k5", t0 + 14s).has_value());
        for (int i = 0; i < 1000; ++i)
            cache.store("hot", ann, t0 + 20s + std::chrono::milliseconds(i));
        QVERIFY(cache.size() <= 3);
    }

    void identityCacheKeepsNoRefusal() {
        using namespace std::chrono_literals;
        IdentityCache cache(10s, 3);
        const auto t0 = IdentityCache::Clock::time_point{} + 1h;
        const std::string key = IdentityCache::keyFor("Basic YW5uOnB3", std::nullopt);
        // A password just set must work at once: a refusal is asked about anew.
        cache.store(key, *serverAnswer(Answer::Refused), t0);
        QCOMPARE(cache.find(key, t0), std::nullopt);
        QCOMPARE(cache.size(), std::size_t(0));
    }

    void listenerLimitsFromTheSettings_data() {
        QTest::addColumn<QVariantMap>("settings");
        QTest::addColumn<QByteArray>("serverIni");
        QTest::addColumn<int>("perAddress");
        QTest::addColumn<int>("headSeconds");
        QTest::addColumn<qulonglong>("bodyBytes");
        const QByteArray none;
        const qulonglong eightMB = 8ull * 1024 * 1024;
        QTest::newRow("defaults") << QVariantMap{} << none << 32 << 10 << eightMB;
        QTest::newRow("server's document limit")
            << QVariantMap{} << QByteArray("[couchdb]\nmax_document_size = 1000 ; bytes\n") << 32
            << 10 << qulonglong(1000);
        QTest::newRow("other section's key")
            << QVariantMap{} << QByteArray("[httpd]\nmax_document_size = 1000\n[couchdb]\n") << 32
            << 10 << eightMB;
        QTest::newRow("settings")
            << QVariantMap{{QStringLiteral("SyncListener/MaxConnectionsPerAddress"), 4},
                           {QStringLiteral("SyncListener/RequestHeadTimeout"), 3},
                           {QStringLiteral("SyncListener/MaxRequestBodyBytes"), 500}}
            << QByteArray("[couchdb]\nmax_document_size = 1000\n") << 4 << 3 << qulonglong(500);
        QTest::newRow("nonsense falls back")
            << QVariantMap{{QStringLiteral("SyncListener/MaxConnectionsPerAddress"), -1},
                           {QStringLiteral("SyncListener/RequestHeadTimeout"), QStringLiteral("x")},
                           {QStringLiteral("SyncListener/MaxRequestBodyBytes"), 0}}
            << QByteArray("[couchdb]\nmax_document_size = none\n") << 32 << 10 << eightMB;
    }
    void listenerLimitsFromTheSettings() {
        QFETCH(QVariantMap, settings);
        QFETCH(QByteArray, serverIni);
        QFETCH(int, perAddress);
        QFETCH(int, headSeconds);
        QFETCH(qulonglong, bodyBytes);
        QTemporaryDir dir;
        QSettings store(dir.filePath(QStringLiteral("prefs.ini")), QSettings::IniFormat);
        for (auto it = settings.cbegin(); it != settings.cend(); ++it)
            store.setValue(it.key(), it.value());
        const QString ini = dir.filePath(QStringLiteral("local.ini"));
        QFile file(ini);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(serverIni);
        file.close();
        const ListenerLimits limits =
            listenerLimitsFromSettings(store, {dir.filePath(QStringLiteral("missing.ini")), ini});
        QCOMPARE(limits.maxConnectionsPerAddress, perAddress);
        QVERIFY(limits.maxConnectionsPerAddress < limits.maxConnections);
        QCOMPARE(limits.headTimeout, std::chrono::milliseconds(std::chrono::seconds(headSeconds)));
        QCOMPARE(qulonglong(limits.maxBodyBytes), bodyBytes);
    }

    void loginNames_data() {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<bool>("readable");
        const QString admin = QStringLiteral("admin");
        QTest::newRow("form") << QByteArray("application/x-www-form-urlencoded")
                              << QByteArray("name=ann&password=pw")
                              << QStringList{QStringLiteral("ann")} << true;
        QTest::newRow("form encoded admin")
            << QByteArray("application/x-www-form-urlencoded")
            << QByteArray("password=x&name=%61dmin") << QStringList{admin} << true;
        QTest::newRow("form twice") << QByteArray("application/x-www-form-urlencoded")
                                    << QByteArray("name=ann&name=admin&password=x")
                                    << QStringList{QStringLiteral("ann"), admin} << true;
        QTest::newRow("form username")
            << QByteArray("text/plain") << QByteArray("username=admin&password=x")
            << QStringList{admin} << true;
        QTest::newRow("json") << QByteArray("application/json; charset=utf-8")
                              << QByteArray("{\"name\":\"admin\",\"password\":\"x\"}")
                              << QStringList{admin} << true;
        QTest::newRow("json non-string name")
            << QByteArray("Application/JSON") << QByteArray("{\"name\":[\"admin\"]}")
            << QStringList{QStringLiteral("?")} << true;
        QTest::newRow("json broken")
            << QByteArray("application/json") << QByteArray("{\"name\":") << QStringList{} << false;
    }
    void loginNames() {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QStringList, names);
        QFETCH(bool, readable);
        const auto found =
            sessionLoginNames(std::string_view(contentType.constData(), contentType.size()),
                              std::string_view(body.constData(), body.size()));
        QCOMPARE(found.has_value(), readable);
        if (found)
            QCOMPARE(QStringList(found->begin(), found->end()), names);
    }

    void sessionCookies() {
        using V = std::vector<std::string>;
        QCOMPARE(authSessionCookies("AuthSession=abc123"), V{"abc123"});
        QCOMPARE(authSessionCookies("theme=dark; AuthSession=YW5u; x=1"), V{"YW5u"});
        // Two sessions in one request: the caller sees both and refuses it.
        QCOMPARE(authSessionCookies("AuthSession=YW5u;AuthSession=YWRtaW4"),
                 (V{"YW5u", "YWRtaW4"}));
        QCOMPARE(authSessionCookies("NotAuthSession=1"), V{});
        QCOMPARE(authSessionCookies(""), V{});
    }

    void certificatesTheListenerServes_data() {
        QTest::addColumn<CertificateAndKey>("pair");
        QTest::addColumn<QString>("problem");
        const QStringList names = certificateHostNames(QStringLiteral("studio"));
        QString why;
        const auto made = [&](int days) {
            auto pair =
                makeSelfSignedCertificate(QStringLiteral("Ann @ studio"), names, days, &why);
            return pair ? *pair : CertificateAndKey{};
        };
        const CertificateAndKey good = made(30);
        const CertificateAndKey other = made(30);
        QVERIFY2(!good.certificatePem.isEmpty(), qPrintable(why));
        QTest::newRow("made here") << good << QString();
        QTest::newRow("expired") << made(-1) << QStringLiteral("The certificate expired on ");
        QTest::newRow("not a certificate")
            << CertificateAndKey{"-----BEGIN CERTIFICATE-----\nbroken\n", good.keyPem}
            << QStringLiteral("The certificate file holds no PEM certificate.");
        QTest::newRow("another certificate's key")
            << CertificateAndKey{good.certificatePem, other.keyPem}
            << QStringLiteral("The key does not belong to the certificate.");
        QTest::newRow("key behind a passphrase")
            << CertificateAndKey{good.certificatePem,
                                 QSslKey(good.keyPem, QSsl::Ec).toPem("secret")}
            << QStringLiteral("The key file holds no PEM private key without a passphrase.");
    }
    void certificatesTheListenerServes() {
        QFETCH(CertificateAndKey, pair);
        QFETCH(QString, problem);
        const QString found = checkCertificate(pair, QDateTime::currentDateTimeUtc());
        QVERIFY2(problem.isEmpty() ? found.isEmpty() : found.startsWith(problem),
                 qPrintable(found));
        if (!problem.isEmpty())
            return;
        // What a client reads of it, through a TLS library of its own.
        const QSslCertificate seen(pair.certificatePem);
        QCOMPARE(seen.subjectInfo(QSslCertificate::CommonName),
                 QStringList{QStringLiteral("Ann @ studio")});
        QStringList alternatives = seen.subjectAlternativeNames().values(QSsl::DnsEntry);
        alternatives.sort();
        QCOMPARE(alternatives,
                 (QStringList{QStringLiteral("studio"), QStringLiteral("studio.local")}));
        QCOMPARE(certificateFingerprint(pair.certificatePem),
                 QString::fromLatin1(seen.digest(QCryptographicHash::Sha256).toHex(':').toUpper()));
        QVERIFY(QRegularExpression(QStringLiteral("^([0-9A-F]{2}:){31}[0-9A-F]{2}$"))
                    .match(certificateFingerprint(pair.certificatePem))
                    .hasMatch());
    }

    void certificateKeptInTheConfigurationFolder() {
        QTemporaryDir home;
        const ListenerCertificatePaths paths = listenerCertificatePaths(home.path());
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const QStringList names = certificateHostNames(QStringLiteral("host.example.org"));
        QCOMPARE(names,
                 (QStringList{QStringLiteral("host.example.org"), QStringLiteral("host.local")}));
        QCOMPARE(certificateHostNames(QStringLiteral(u"Büro")), QStringList());

        const ListenerCertificate first =
            loadOrMakeListenerCertificate(paths, QStringLiteral("Ann @ host"), names, now);
        QVERIFY2(first.problem.isEmpty(), qPrintable(first.problem));
        QVERIFY(first.made);
        QCOMPARE(QFile::permissions(paths.key), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                    QFileDevice::ReadUser | QFileDevice::WriteUser);
        const ListenerCertificate again =
            loadOrMakeListenerCertificate(paths, QStringLiteral("Ann @ host"), names, now);
        QVERIFY(!again.made);
        QCOMPARE(again.fingerprint, first.fingerprint);

        // Half a pair is told, never completed behind the administrator's back.
        QVERIFY(QFile::remove(paths.certificate));
        const ListenerCertificate half =
            loadOrMakeListenerCertificate(paths, QStringLiteral("Ann @ host"), names, now);
        QVERIFY(half.problem.contains(paths.certificate + QStringLiteral(" is missing")));
        QVERIFY(half.fingerprint.isEmpty());
        QVERIFY(!QFile::exists(paths.certificate));
    }
    void upstreamFromItsUrl_data() {
        QTest::addColumn<QString>("url");
        // Empty: refused.
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("hostField");
        QTest::newRow("the bundled server")
            << QStringLiteral("http://127.0.0.1:5984") << QStringLiteral("http://127.0.0.1:5984")
            << QStringLiteral("127.0.0.1:5984");
        QTest::newRow("https, its own port") << QStringLiteral("https://Couch.Example.org/")
                                             << QStringLiteral("https://couch.example.org:443")
                                             << QStringLiteral("couch.example.org");
        QTest::newRow("http, its own port")
            << QStringLiteral("HTTP://couch.example.org")
            << QStringLiteral("http://couch.example.org:80") << QStringLiteral("couch.example.org");
        QTest::newRow("https on another port") << QStringLiteral("https://couch.example.org:6984")
                                               << QStringLiteral("https://couch.example.org:6984")
                                               << QStringLiteral("couch.example.org:6984");
        QTest::newRow("an IPv6 address")
            << QStringLiteral("https://[::1]:6984") << QStringLiteral("https://[::1]:6984")
            << QStringLiteral("[::1]:6984");
        QTest::newRow("unknown scheme")
            << QStringLiteral("ftp://couch.example.org") << QString() << QString();
        QTest::newRow("no scheme")
            << QStringLiteral("couch.example.org:5984") << QString() << QString();
        QTest::newRow("a path") << QStringLiteral("https://couch.example.org/couchdb") << QString()
                                << QString();
        QTest::newRow("credentials")
            << QStringLiteral("https://admin:secret@couch.example.org") << QString() << QString();
        QTest::newRow("a name alone")
            << QStringLiteral("https://admin@couch.example.org") << QString() << QString();
        QTest::newRow("no host") << QStringLiteral("https:///db") << QString() << QString();
        QTest::newRow("a query") << QStringLiteral("https://couch.example.org/?x=1") << QString()
                                 << QString();
        QTest::newRow("port 0") << QStringLiteral("http://couch.example.org:0") << QString()
                                << QString();
    }
    void upstreamFromItsUrl() {
        QFETCH(QString, url);
        QFETCH(QString, display);
        QFETCH(QString, hostField);
        QString why;
        const auto upstream = upstreamFromUrl(QUrl(url), &why);
        if (display.isEmpty()) {
            QVERIFY(!upstream);
            QVERIFY(!why.isEmpty());
            return;
        }
        QVERIFY2(upstream, qUtf8Printable(why));
        QCOMPARE(upstream->display(), display);
        QCOMPARE(QString::fromStdString(upstream->hostField()), hostField);
    }

    void locationsThatNameTheUpstream_data() {
        QTest::addColumn<QString>("upstream");
        QTest::addColumn<QByteArray>("location");
        // Null: left as it is.
        QTest::addColumn<QByteArray>("path");
        const QString bundled = QStringLiteral("http://127.0.0.1:5984");
        const QString remote = QStringLiteral("https://couch.example.org");
        QTest::newRow("bundled, by its address")
            << bundled << QByteArray("http://127.0.0.1:5984/db/doc?rev=1")
            << QByteArray("/db/doc?rev=1");
        // It puts the host it was sent beside its own port, mangled.
        QTest::newRow("bundled, its port under another host")
            << bundled << QByteArray("http://.localhost:5984/db") << QByteArray("/db");
        QTest::newRow("bundled, a relative reference")
            << bundled << QByteArray("/db/doc") << QByteArray();
        QTest::newRow("remote, by its name")
            << remote << QByteArray("https://couch.example.org/db/doc") << QByteArray("/db/doc");
        QTest::newRow("remote, by its name behind its front")
            << remote << QByteArray("http://COUCH.example.org:5984/db") << QByteArray("/db");
        QTest::newRow("remote, by its bind address")
            << remote << QByteArray("http://127.0.0.1:5984/db") << QByteArray("/db");
        QTest::newRow("remote, another site on its port")
            << remote << QByteArray("https://elsewhere.example:443/x") << QByteArray();
        QTest::newRow("remote, another site")
            << remote << QByteArray("https://couch.example.org.evil.example/x") << QByteArray();
        QTest::newRow("remote, a second slash is no host")
            << remote << QByteArray("https://couch.example.org//evil.example/x")
            << QByteArray("/evil.example/x");
    }
    void locationsThatNameTheUpstream() {
        QFETCH(QString, upstream);
        QFETCH(QByteArray, location);
        QFETCH(QByteArray, path);
        const auto server = upstreamFromUrl(QUrl(upstream));
        QVERIFY(server);
        const auto found = upstreamPath(location.toStdString(), *server);
        QCOMPARE(found.has_value(), !path.isNull());
        if (found)
            QCOMPARE(QByteArray::fromStdString(*found), path);
    }

    void cookiesOfATlsUpstreamForAPlainClient_data() {
        QTest::addColumn<QByteArray>("setCookie");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("a session")
            << QByteArray("AuthSession=YW5u; Version=1; Path=/; HttpOnly; Secure")
            << QByteArray("AuthSession=YW5u; Version=1; Path=/; HttpOnly");
        QTest::newRow("any case, in the middle")
            << QByteArray("a=b;SECURE;Path=/") << QByteArray("a=b;Path=/");
        QTest::newRow("a cookie named so")
            << QByteArray("Secure=1; Path=/") << QByteArray("Secure=1; Path=/");
        QTest::newRow("nothing to drop")
            << QByteArray("a=b; SameSite=Lax") << QByteArray("a=b; SameSite=Lax");
    }
    void cookiesOfATlsUpstreamForAPlainClient() {
        QFETCH(QByteArray, setCookie);
        QFETCH(QByteArray, expected);
        QCOMPARE(QByteArray::fromStdString(withoutSecureAttribute(setCookie.toStdString())),
                 expected);
    }
};

QTEST_GUILESS_MAIN(TestListenerLogic)
#include "tst_listener_logic.moc"
