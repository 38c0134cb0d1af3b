/*
 * Runs QueryFromServer jobs on the global thread pool against a fake HTTP peer on loopback, and
 * checks what reaches the receiver's slot, what was sent and what was logged. A test first sets
 * the peer's route or the query URL, then calls runJob(), which returns once the pool is idle and
 * the event loop has had a turn; only then are the results read. A failed exchange is expected to
 * deliver one empty object rather than nothing, so the tests check both the number of deliveries
 * and their content. The peer, receiver and log capture are shared through members that init()
 * replaces before each test.
 */
#include "comm/GlobalParams.h"
#include "comm/QueryFromServer.h"
#include "comm/TimeScale.h"
#include "support/FakeHttpPeer.h"
#include "support/LogCapture.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <QThreadPool>

using namespace zava::pc;
using Reply = FakeHttpPeer::Reply;
// Lets a Reply be a column of the test tables, where addColumn() and QFETCH pass values through
// QVariant. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(FakeHttpPeer::Reply)

class Receiver : public QObject {
    Q_OBJECT
public:
    // Deliveries in order of arrival. An empty object still counts as one, which tells a reported
    // failure from no delivery at all.
    QList<QJsonObject> got;
    // The thread the slot last ran in, kept to show that the result crosses from the pool thread
    // to the receiver's own.
    QThread* thread = nullptr;
public slots:
    void onFirmwareInfoFromServer(QJsonObject info) {
        got.append(info);
        thread = QThread::currentThread();
    }
};

namespace {
// The bare slot name, without parentheses or the SLOT() macro. The job gets it as text, so the
// compiler won't notice if Receiver's slot is renamed and this is not.
const char* const kSlot = "onFirmwareInfoFromServer";

// Product, branch and platform agree with offered(), so a row that changes one of them on one side
// only makes a mismatch. The status decides which offered statuses are acceptable.
QJsonObject cameraIdentity(const QString& status = "release") {
    return QJsonObject{{"product", "QX_CAM"}, {"branch", "PX_E"},     {"platform", "Hi3516DV300"},
                       {"status", status},    {"version", "1.0.2.1"}, {"seqid", QString(48, 'a')},
                       {"devsn", "SN0001"},   {"systype", 1},         {"socver", 2},
                       {"latest", false}};
}

QJsonObject offered(const QString& status = "release") {
    return QJsonObject{{"product", "QX_CAM"},
                       {"branch", "PX_E"},
                       {"platform", "Hi3516DV300"},
                       {"url", "http://127.0.0.1:1/files/pkg.bin"},
                       {"pkgsize", 4096},
                       {"md5", "0123456789ABCDEF0123456789abcdef"},
                       {"version", "1.0.3.0"},
                       {"status", status},
                       {"release_notes_en", "Faster tracking"},
                       {"release_notes_de", "Schnelleres Folgen"}};
}

// Both parameters are QJsonValue so that rows can pass the wrong type, such as the text "200" for
// errorcode or a bare object for packages.
QByteArray answer(const QJsonValue& packages, const QJsonValue& errorcode = 200) {
    return QJsonDocument(QJsonObject{{"errorcode", errorcode}, {"reason", "ok"}, {"packages", packages}})
        .toJson(QJsonDocument::Compact);
}

// Changes one key of an otherwise acceptable package, so that a refusal can only come from that
// key. An undefined value removes the key: answerWith("md5", QJsonValue::Undefined) gives a
// package without md5.
QByteArray answerWith(const QString& key, const QJsonValue& value) {
    QJsonObject pkg = offered();
    if (value.isUndefined()) {
        pkg.remove(key);
    } else {
        pkg.insert(key, value);
    }
    return answer(QJsonArray{pkg});
}
}  // namespace

// Qt Test runs the private slots in the order they are declared. One ending in _data fills the
// table for the test of the same name, while initTestCase(), init() and cleanupTestCase() are
// called by their special names.
class TestQueryFromServer : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void validAnswerIsDeliveredWithTheExactRequest();
    void badAnswers_data();
    void badAnswers();
    void acceptedAnswers_data();
    void acceptedAnswers();
    void invalidTypeMakesNoRequest();
    void nullReceiverAndNullSlot();
    void silentServiceAtRealTimeout();
    void unreachableServiceAtRealTimeout();
    void refusedServiceFailsAtOnce();
    void answerSizeAtItsBoundary_data();
    void answerSizeAtItsBoundary();

private:
    // Runs one job and waits until the pool is idle and queued deliveries have arrived.
    void runJob(const QJsonObject& request, QueryFromServer::QueryInfoType type, QObject* receiver,
                QSharedPointer<QString> slot = QSharedPointer<QString>::create(kSlot));

    FakeHttpPeer* peer_ = nullptr;
    Receiver* recv_ = nullptr;
    LogCapture* log_ = nullptr;
};

void TestQueryFromServer::initTestCase() {
    QThreadPool::globalInstance()->setMaxThreadCount(3);
}

// Called before every test and also before every row of a table, so counts, routes and deliveries
// start from zero each time.
void TestQueryFromServer::init() {
    // Tests of the real limits set 1.0 and needn't put this back, because it is set again before
    // the next test.
    TimeScale::setScale(0.1);
    delete peer_;
    delete recv_;
    // The old capture goes before the new one is made, so two never exist at once.
    delete log_;
    peer_ = new FakeHttpPeer;
    QVERIFY(peer_->start());
    // The setting is global, so it has to be in place before a job starts. Tests that need a dead
    // port overwrite it after this.
    GlobalParams::get().fwQueryUrl = peer_->url("/firmware/dev_query/");
    recv_ = new Receiver;
    log_ = new LogCapture;
}

void TestQueryFromServer::cleanupTestCase() {
    // Frees the last set, as no further init() will do it.
    delete log_;
    delete recv_;
    delete peer_;
}

void TestQueryFromServer::runJob(const QJsonObject& request, QueryFromServer::QueryInfoType type,
                                 QObject* receiver, QSharedPointer<QString> slot) {
    QThreadPool::globalInstance()->start(new QueryFromServer(request, type, receiver, std::move(slot)), 0);
    // The wait keeps the event loop running, so queued calls can arrive meanwhile. The 20 seconds
    // must stay above the longest real timeout tested here. If the wait fails, the macro returns
    // from runJob() only, and the calling test goes on to its own checks.
    QTRY_VERIFY_WITH_TIMEOUT(QThreadPool::globalInstance()->activeThreadCount() == 0, 20000);
    QTest::qWait(10);  // lets the queued delivery in
}

void TestQueryFromServer::validAnswerIsDeliveredWithTheExactRequest() {
    peer_->route("/firmware/dev_query/", Reply::fixed(200, answer(QJsonArray{offered()})));
    runJob(cameraIdentity(), QueryFromServer::QueryFirmware, recv_);
    QCOMPARE(recv_->got.size(), 1);
    QCOMPARE(recv_->got.first(), offered());
    // The slot must run in the receiver's thread, not in the pool thread that did the query.
    QCOMPARE(recv_->thread, QThread::currentThread());

    QCOMPARE(peer_->requests().size(), 1);
    const FakeHttpPeer::Recorded rec = peer_->requests().first();
    QCOMPARE(rec.method, QByteArray("POST"));
    QCOMPARE(rec.target, QByteArray("/firmware/dev_query/"));
    QCOMPARE(rec.headers.value("accept"), QByteArray("application/json"));
    QCOMPARE(rec.headers.value("content-type"), QByteArray("application/json"));
    QCOMPARE(rec.headers.value("charset"), QByteArray("utf-8"));
    QCOMPARE(rec.headers.value("content-length"), QByteArray::number(rec.body.size()));
    QJsonObject expected = cameraIdentity();
    // Replaces the boolean false from cameraIdentity(): the request has to carry the text "true",
    // not a JSON boolean.
    expected.insert("latest", "true");
    expected.insert("device_info", "");
    // Comparing bytes works because QJsonObject writes its keys sorted, whatever order they were
    // inserted in.
    QCOMPARE(rec.body, QJsonDocument(expected).toJson(QJsonDocument::Compact));
    QCOMPARE(log_->count(QtCriticalMsg) + log_->count(QtWarningMsg), 0);
}

void TestQueryFromServer::badAnswers_data() {
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<QString>("requestStatus");
    QTest::addColumn<QString>("critical");  // empty: no critical message at all

    const QString invalid = "The response is an invalid json";
    const QString packages = "response json error in key word: packages";
    const QString info = "Firmware info error";
    const QByteArray good = answer(QJsonArray{offered()});
    // The body alone would be accepted, so this row shows that the HTTP status is checked too.
    QTest::newRow("404 with a valid body") << Reply::fixed(404, good) << "release"
                                           << "";
    QTest::newRow("not json") << Reply::fixed(200, "not json") << "release" << invalid;
    QTest::newRow("array") << Reply::fixed(200, "[]") << "release" << invalid;
    // This parses, yet an object without content is expected to be reported like text that does
    // not parse.
    QTest::newRow("empty object") << Reply::fixed(200, "{}") << "release" << invalid;
    QTest::newRow("errorcode as text") << Reply::fixed(200, answer(QJsonArray{offered()}, "200")) << "release"
                                       << "";
    QTest::newRow("errorcode 500") << Reply::fixed(200, answer(QJsonArray{offered()}, 500)) << "release"
                                   << "";
    QTest::newRow("no package") << Reply::fixed(200, answer(QJsonArray{})) << "release" << packages;
    // Both packages are good on their own; the list must hold exactly one.
    QTest::newRow("two packages") << Reply::fixed(200, answer(QJsonArray{offered(), offered()})) << "release"
                                  << packages;
    QTest::newRow("packages not an array") << Reply::fixed(200, answer(offered())) << "release" << packages;
    QTest::newRow("element not an object") << Reply::fixed(200, answer(QJsonArray{"x"})) << "release" << info;
    QTest::newRow("md5 missing") << Reply::fixed(200, answerWith("md5", QJsonValue::Undefined)) << "release"
                                 << info;
    QTest::newRow("product differs") << Reply::fixed(200, answerWith("product", "OTHER")) << "release"
                                     << info;
    QTest::newRow("platform not text") << Reply::fixed(200, answerWith("platform", 3)) << "release" << info;
    // Status rules, together with the accepted rows: "release" takes release but not test, "test"
    // takes release and test but not debug, and "Release" takes even debug but not an unknown
    // status. The capital letter matters.
    QTest::newRow("release wants release")
        << Reply::fixed(200, answer(QJsonArray{offered("test")})) << "release" << info;
    QTest::newRow("test refuses debug")
        << Reply::fixed(200, answer(QJsonArray{offered("debug")})) << "test" << info;
    // Starts with a valid four-part version, so a check that matched only the beginning would let
    // the path through.
    QTest::newRow("version leaves the folder")
        << Reply::fixed(200, answerWith("version", "1.0.0.1/../../x")) << "release" << info;
    QTest::newRow("version of three parts")
        << Reply::fixed(200, answerWith("version", "1.0.0")) << "release" << info;
    QTest::newRow("url of another scheme")
        << Reply::fixed(200, answerWith("url", "file:///etc/passwd")) << "release" << info;
    QTest::newRow("unknown status") << Reply::fixed(200, answer(QJsonArray{offered("beta")})) << "Release"
                                    << info;
    // The notes alone fill the limit, so the JSON around them pushes the body over it.
    QTest::newRow("answer beyond the size limit")
        << Reply::fixed(200, answerWith("release_notes_en", QString(QueryFromServer::kMaxAnswerBytes, 'n')))
        << "release" << invalid;
    // Passes the full size but only the first half of the bytes. With no critical message
    // expected, the half must fail as an exchange and not reach the JSON check, which would log an
    // error.
    QTest::newRow("body cut mid-json")
        << Reply::paced(200, good.size(), {good.left(good.size() / 2)}, 0) << "release"
        << "";
    QTest::newRow("closed before any answer") << Reply::raw("") << "release"
                                              << "";
}

void TestQueryFromServer::badAnswers() {
    QFETCH(Reply, reply);
    QFETCH(QString, requestStatus);
    QFETCH(QString, critical);
    peer_->route("/firmware/dev_query/", reply);
    runJob(cameraIdentity(requestStatus), QueryFromServer::QueryFirmware, recv_);
    QCOMPARE(recv_->got.size(), 1);
    QCOMPARE(recv_->got.first(), QJsonObject());
    if (critical.isEmpty()) {
        QCOMPARE(log_->count(QtCriticalMsg), 0);
    } else {
        QCOMPARE(log_->count(QtCriticalMsg, critical), 1);
    }
    // These failures happen after a connection was made, so they must not be logged as a failed
    // connect.
    QCOMPARE(log_->count(QtWarningMsg, "Connecting timeout"), 0);
}

void TestQueryFromServer::acceptedAnswers_data() {
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<QString>("requestStatus");
    QTest::addColumn<QString>("offeredStatus");
    const auto body = [](const QString& s) { return answer(QJsonArray{offered(s)}); };
    QTest::newRow("test takes release") << Reply::fixed(200, body("release")) << "test"
                                        << "release";
    QTest::newRow("test takes test") << Reply::fixed(200, body("test")) << "test"
                                     << "test";
    QTest::newRow("Release takes debug") << Reply::fixed(200, body("debug")) << "Release"
                                         << "debug";
    const QByteArray b = body("release");
    // The pieces hold bytes 0 to 9, 10 to 59 and 60 to the end, so joined they give the body
    // without gap or overlap.
    QTest::newRow("chunked body") << Reply::chunked(200, {b.left(10), b.mid(10, 50), b.mid(60)}, 5)
                                  << "release"
                                  << "release";
    // Here the end of the connection marks the end of the body, so a close is not an error, unlike
    // in the row with the cut body.
    QTest::newRow("close-delimited body") << Reply::closeDelimited(200, b) << "release"
                                          << "release";
}

void TestQueryFromServer::acceptedAnswers() {
    QFETCH(Reply, reply);
    QFETCH(QString, requestStatus);
    QFETCH(QString, offeredStatus);
    peer_->route("/firmware/dev_query/", reply);
    // Uses the other valid query type, with the same route and the same expected result as for
    // firmware.
    runJob(cameraIdentity(requestStatus), QueryFromServer::QuerySoftware, recv_);
    QCOMPARE(recv_->got.size(), 1);
    QCOMPARE(recv_->got.first(), offered(offeredStatus));
    QCOMPARE(log_->count(QtCriticalMsg), 0);
}

void TestQueryFromServer::invalidTypeMakesNoRequest() {
    peer_->route("/firmware/dev_query/", Reply::fixed(200, answer(QJsonArray{offered()})));
    runJob(cameraIdentity(), QueryFromServer::QueryInvalid, recv_);
    QCOMPARE(log_->count(QtCriticalMsg, "Unknown type = 2"), 1);
    // Stricter than counting requests: not even a connection may be opened. Nothing is delivered
    // either, unlike after a failed exchange.
    QCOMPARE(peer_->connections(), 0);
    QCOMPARE(recv_->got.size(), 0);
}

void TestQueryFromServer::nullReceiverAndNullSlot() {
    peer_->route("/firmware/dev_query/", Reply::fixed(200, answer(QJsonArray{offered()})));
    runJob(cameraIdentity(), QueryFromServer::QueryFirmware, nullptr);
    // The query is still sent when nobody receives the result. The peer keeps counting across both
    // jobs, hence 2 after the second.
    QCOMPARE(peer_->requests().size(), 1);
    runJob(cameraIdentity(), QueryFromServer::QueryFirmware, recv_, QSharedPointer<QString>());
    QCOMPARE(peer_->requests().size(), 2);
    QCOMPARE(recv_->got.size(), 0);
    QCOMPARE(log_->count(QtCriticalMsg, "No slot name"), 1);
}

void TestQueryFromServer::silentServiceAtRealTimeout() {
    TimeScale::setScale(1.0);
    peer_->route("/firmware/dev_query/", Reply::silent());
    QElapsedTimer clock;
    clock.start();
    runJob(cameraIdentity(), QueryFromServer::QueryFirmware, recv_);
    // Only a lower bound, to prove that the real limit was waited out; the upper one is the wait
    // in runJob(). The measured time is printed on failure.
    QVERIFY2(clock.elapsed() >= 5700, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(recv_->got.size(), 1);
    QCOMPARE(recv_->got.first(), QJsonObject());
    // A service that connects but never answers ends quietly, whereas a failed connect logs a
    // warning.
    QCOMPARE(log_->count(QtWarningMsg) + log_->count(QtCriticalMsg), 0);
}

void TestQueryFromServer::unreachableServiceAtRealTimeout() {
    TimeScale::setScale(1.0);
    // Has to stay in scope until runJob() returns, because the job connects to its port.
    BlackHolePort hole;
    QVERIFY(hole.isValid());
    GlobalParams::get().fwQueryUrl =
        QStringLiteral("http://127.0.0.1:%1/firmware/dev_query/").arg(hole.port());
    QElapsedTimer clock;
    clock.start();
    runJob(cameraIdentity(), QueryFromServer::QueryFirmware, recv_);
    QVERIFY2(clock.elapsed() >= 4900, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(log_->count(QtWarningMsg, "Connecting timeout"), 1);
    QCOMPARE(recv_->got.size(), 1);
    QCOMPARE(recv_->got.first(), QJsonObject());
}

void TestQueryFromServer::refusedServiceFailsAtOnce() {
    // The real limits: a refusal must end the exchange as a failed connection, not wait them out.
    TimeScale::setScale(1.0);
    GlobalParams::get().fwQueryUrl =
        QStringLiteral("http://127.0.0.1:%1/firmware/dev_query/").arg(closedLoopbackPort());
    runJob(cameraIdentity(), QueryFromServer::QueryFirmware, recv_);
    // A refusal is logged with the same text as a connect that timed out.
    QCOMPARE(log_->count(QtWarningMsg, "Connecting timeout"), 1);
    QCOMPARE(recv_->got.size(), 1);
    QCOMPARE(recv_->got.first(), QJsonObject());
}

// An answer of exactly the size limit is read whole; one byte more is cut at the limit and so refused.
void TestQueryFromServer::answerSizeAtItsBoundary_data() {
    QTest::addColumn<int>("over");
    QTest::newRow("at the limit") << 0;
    QTest::newRow("one byte over") << 1;
}

void TestQueryFromServer::answerSizeAtItsBoundary() {
    QFETCH(int, over);
    const int base = answerWith("release_notes_en", QString()).size();
    // Pads the notes so that the whole body hits the wanted size. Each 'n' adds exactly one byte,
    // as it needs no escaping. If the limit were 1000 and the base 400, the notes would get 600
    // letters for over = 0 and 601 for over = 1.
    const QString notes(QueryFromServer::kMaxAnswerBytes - base + over, 'n');
    const QByteArray body = answerWith("release_notes_en", notes);
    // Guards the sum above: if the encoding changed, the test would stop here and not probe the
    // wrong size.
    QCOMPARE(body.size(), QueryFromServer::kMaxAnswerBytes + over);
    peer_->route("/firmware/dev_query/", Reply::fixed(200, body));
    runJob(cameraIdentity(), QueryFromServer::QueryFirmware, recv_);
    QCOMPARE(recv_->got.size(), 1);
    if (over == 0) {
        QJsonObject expected = offered();
        expected.insert("release_notes_en", notes);
        QCOMPARE(recv_->got.first(), expected);
        QCOMPARE(log_->count(QtCriticalMsg), 0);
    } else {
        // The cut loses the closing brace, so what is left no longer parses.
        QCOMPARE(recv_->got.first(), QJsonObject());
        QCOMPARE(log_->count(QtCriticalMsg, "The response is an invalid json"), 1);
    }
}

QTEST_GUILESS_MAIN(TestQueryFromServer)
#include "test_query_from_server.moc"
