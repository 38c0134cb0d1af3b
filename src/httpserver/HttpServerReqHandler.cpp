#include "httpserver/HttpServerReqHandler.h"

#include "comm/GlobalParams.h"
#include "comm/Util.h"
#include "httpserver/PackageCheck.h"
#include "httpserver/SendingFile.h"
#include "platform/http/HttpServerRequest.h"
#include "platform/http/HttpServerResponse.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QUrlQuery>

#include <functional>
#include <memory>

namespace zava {
namespace pc {

namespace {

const char kOctetStream[] = "application/octet-stream";
const char kJsonUtf8[] = "application/json; charset=utf-8";
const char kUgsysPrefix[] = "Ugsys_";
const char* const kBuildTypes[] = {"release", "test", "debug"};

struct Keys {
    int cmd = 0;
    QString product, branch, platform, version, status;
    int state = 0;
};

// A missing key reads as an empty string, and a missing or non-numeric cmd or state as 0, so the
// handlers cannot tell "state=0" from no state at all.
Keys readKeys(const http::HttpServerRequest* request) {
    const QUrlQuery query(request->url());
    Keys k;
    k.cmd = query.queryItemValue(QStringLiteral("cmd")).toInt();
    k.product = query.queryItemValue(QStringLiteral("product"));
    k.branch = query.queryItemValue(QStringLiteral("branch"));
    k.platform = query.queryItemValue(QStringLiteral("platform"));
    k.version = query.queryItemValue(QStringLiteral("version"));
    k.status = query.queryItemValue(QStringLiteral("status"));
    k.state = query.queryItemValue(QStringLiteral("state")).toInt();
    return k;
}

// A key that may become part of a file name in the store: no separators, no NUL, no parent element, and
// (for the listing's name filter) no wildcard. Checked on the fully decoded text too, so %2F counts as "/".
bool plainKey(const QString& key) {
    const QString decoded = QUrl::fromPercentEncoding(key.toUtf8());
    for (const QString& text : {key, decoded}) {
        if (text == QLatin1String(".") || text == QLatin1String("..")) {
            return false;
        }
        for (const QChar c : text) {
            if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() == 0 ||
                c == QLatin1Char('*') || c == QLatin1Char('?') || c == QLatin1Char('[') ||
                c == QLatin1Char(']')) {
                return false;
            }
        }
    }
    return true;
}

QByteArray indented(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

void endJson(http::HttpServerResponse* response, const QByteArray& contentType, const QJsonObject& object) {
    response->addHeader("Content-Type", contentType);
    response->end(indented(object));
}

QJsonObject answer(int errorcode, const QString& reason) {
    return QJsonObject{{"errorcode", errorcode}, {"reason", reason}};
}

// The length is taken from the encoded bytes, not from the QString, because a non-ASCII character
// may take several bytes.
void endText(http::HttpServerResponse* response, const QString& text) {
    const QByteArray bytes = text.toLocal8Bit();
    response->addHeaderValue("content-length", bytes.size());
    qDebug() << "Text length =" << bytes.size();
    response->end(bytes);
}

// The stored file opened for sending; null, with the answer given, when it cannot be opened.
std::unique_ptr<SendingFile> openForSending(http::HttpServerResponse* response, const QString& path) {
    auto file = std::make_unique<SendingFile>(path);
    if (!file->openForSending()) {
        qCritical() << "Open firmware failed:" << path;
        endText(response, QStringLiteral("Open firmware failed: ") + QFileInfo(path).fileName());
        return nullptr;
    }
    return file;
}

void endFile(http::HttpServerResponse* response, const QString& path) {
    std::unique_ptr<SendingFile> file = openForSending(response, path);
    if (file != nullptr) {
        // The size at opening: a file changing underneath cannot break the framing.
        const qint64 size = file->stamp().size;
        response->end(std::move(file), size);
    }
}

// A package changing under its checks is looked at this many times.
constexpr int kCheckAttempts = 3;

// Sends a package only once it verifies: a file chosen by hand may sit in the store unchecked. The check
// runs off the service's thread and is remembered while the file stays the same.
void endVerifiedFile(http::HttpServerResponse* response, const QString& path, int attempts = kCheckAttempts) {
    std::unique_ptr<SendingFile> file = openForSending(response, path);
    if (file == nullptr) {
        return;
    }
    const FileStamp stamp = file->stamp();
    const PackageCheck::Known known = PackageCheck::known(path, stamp);
    if (known != PackageCheck::Known::Nothing && attempts == kCheckAttempts) {
        PackageCheck::logRemembered(path, stamp, known);
    }
    if (known == PackageCheck::Known::Valid) {
        response->end(std::move(file), stamp.size);
        return;
    }
    if (known == PackageCheck::Known::Invalid || attempts == 0) {
        endText(response, QStringLiteral("Local firmware is invalid: ") + path);
        return;
    }
    file.reset();
    PackageCheck::run(path, PackageCheck::Kind::Verify, response, [response, path, attempts](bool, bool) {
        endVerifiedFile(response, path, attempts - 1);
    });
}

// Verifies the package and writes its twin off the service's thread; `then` runs once the twin is there.
void withTwin(http::HttpServerResponse* response, const QString& package, const QString& twin,
              const std::function<void()>& invalid, const std::function<void()>& failed,
              const std::function<void()>& then) {
    const FileStamp stamp = FileStamp::ofPath(package);
    if (PackageCheck::known(package, stamp) == PackageCheck::Known::Invalid) {
        PackageCheck::logRemembered(package, stamp, PackageCheck::Known::Invalid);
        invalid();
        return;
    }
    PackageCheck::run(package, PackageCheck::Kind::VerifyAndTwin, response,
                      [=](bool verified, bool twinWritten) {
                          if (!verified) {
                              invalid();
                          } else if (!twinWritten || !HttpServerReqHandler::servable(twin)) {
                              failed();
                          } else {
                              then();
                          }
                      });
}

// The twin lies in the same folder: "<store>/a.bin" becomes "<store>/Ugsys_a.bin". That keeps it
// acceptable to servable(), which takes only files directly in the store.
QString twinOf(const QString& path) {
    const QFileInfo info(path);
    return info.path() + QLatin1Char('/') + QLatin1String(kUgsysPrefix) + info.fileName();
}

// The first match wins and the whole name is searched, so a name with neither "release" nor "test"
// in it counts as debug.
QString statusOfName(const QString& name) {
    if (name.contains(QLatin1String("release"))) {
        return QStringLiteral("release");
    }
    if (name.contains(QLatin1String("test"))) {
        return QStringLiteral("test");
    }
    return QStringLiteral("debug");
}

// The answer describing one stored file as the newest package of the product asked for. Its MD5 comes from a
// check off the service's thread, remembered while the file stays the same.
void endDescription(http::HttpServerResponse* response, const Keys& k, const QString& path, quint32 version,
                    int attempts = kCheckAttempts) {
    QString md5;
    FileStamp stamp;
    {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            stamp = FileStamp::ofOpenFile(file.handle());
            md5 = PackageCheck::knownMd5(path, stamp);
        }
    }
    if (!stamp.isValid() || (md5.isEmpty() && attempts == 0)) {
        endJson(response, kJsonUtf8,
                answer(500, QStringLiteral("Local firmware is invalid, please download again")));
        return;
    }
    if (md5.isEmpty()) {
        PackageCheck::run(path, PackageCheck::Kind::Describe, response,
                          [response, k, path, version, attempts](bool, bool) {
                              endDescription(response, k, path, version, attempts - 1);
                          });
        return;
    }
    const qint64 size = stamp.size;
    QJsonObject out = answer(200, QStringLiteral("OK"));
    out.insert("product", k.product);
    out.insert("branch", k.branch);
    out.insert("platform", k.platform);
    out.insert("url", QString());
    out.insert("pkgsize", double(size));
    out.insert("md5", md5);
    out.insert("version", Util::verUintToStr(version));
    out.insert("status", statusOfName(QFileInfo(path).fileName()));
    endJson(response, kJsonUtf8, out);
}

}  // namespace

QString HttpServerReqHandler::storeFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/firmware");
}

bool HttpServerReqHandler::servable(const QString& path) {
    const QFileInfo info(path);
    const QString store = QFileInfo(storeFolder()).canonicalFilePath();
    // canonicalFilePath() is empty for a folder that does not exist. Stopping here keeps two empty
    // paths from comparing equal below.
    if (store.isEmpty() || !info.isFile()) {
        return false;
    }
    const QFileInfo real(info.canonicalFilePath());
    // Both ends must be in the store: the folder the path names, and the folder its target lies in
    // after links are resolved. A link in the store that points outside fails the second test, and
    // a path from elsewhere that links into the store fails the first.
    return QFileInfo(info.absolutePath()).canonicalFilePath() == store && real.absolutePath() == store;
}

void HttpServerReqHandler::getServiceDownload(http::HttpServerRequest* request,
                                              http::HttpServerResponse* response) {
    const Keys k = readKeys(request);
    response->setStatusCode(200);
    response->addHeader("Content-Type", kOctetStream);

    const QString folder = storeFolder();
    const QString base = folder + QLatin1Char('/') + k.product + QLatin1Char('_') + k.branch +
                         QLatin1Char('_') + k.platform + QLatin1Char('_') + k.version + QLatin1Char('_');
    qDebug() << "Package path =" << base + k.status + QStringLiteral(".bin");
    const bool keysPlain = plainKey(k.product) && plainKey(k.branch) && plainKey(k.platform) &&
                           plainKey(k.version) && plainKey(k.status);

    // Tried in the order release, test, debug; a release request takes only release, a debug request any,
    // every other request release or test.
    const int accepted = k.status == QLatin1String("release") ? 1
                         : k.status == QLatin1String("debug") ? 3
                                                              : 2;
    QString tried;
    QString found;
    for (int i = 0; i < 3; ++i) {
        tried = base + QLatin1String(kBuildTypes[i]) + QStringLiteral(".bin");
        if (keysPlain && servable(tried)) {
            if (i < accepted) {
                found = tried;
            }
            break;
        }
    }
    if (found.isEmpty()) {
        endText(response, QStringLiteral("There is no corresponding firmware in local: ") + tried);
        return;
    }
    if (k.cmd != 2) {
        endVerifiedFile(response, found);
        return;
    }
    const QString twin = twinOf(found);
    if (servable(twin)) {
        endFile(response, twin);
        return;
    }
    withTwin(
        response, found, twin,
        [response, found] { endText(response, QStringLiteral("Local firmware is invalid: ") + found); },
        [response, twin] { endText(response, QStringLiteral("Generate firmware failed: ") + twin); },
        [response, twin] { endFile(response, twin); });
}

void HttpServerReqHandler::getServiceQuery(http::HttpServerRequest* request,
                                           http::HttpServerResponse* response) {
    const Keys k = readKeys(request);
    const QString prefix =
        k.product + QLatin1Char('_') + k.branch + QLatin1Char('_') + k.platform + QLatin1Char('_');
    response->setStatusCode(200);

    QFileInfo best;
    quint32 bestVersion = 0;
    if (plainKey(k.product) && plainKey(k.branch) && plainKey(k.platform)) {
        const QDir dir(storeFolder());
        const QFileInfoList entries =
            dir.entryInfoList({prefix + QLatin1Char('*')}, QDir::Files, QDir::Name | QDir::IgnoreCase);
        for (const QFileInfo& entry : entries) {
            const QString name = entry.fileName();
            // Stored packages only: the listing must not pick up other files sharing the prefix.
            if (!name.startsWith(prefix) || !name.endsWith(QLatin1String(".bin")) ||
                !servable(entry.filePath())) {
                continue;
            }
            if (k.status == QLatin1String("release") && !name.contains(k.status)) {
                continue;
            }
            if (k.status == QLatin1String("test") && name.contains(QLatin1String("debug"))) {
                continue;
            }
            QString rest = name;
            rest.remove(prefix);
            const quint32 version = Util::verStrToUint(rest.section(QLatin1Char('_'), 0, 0));
            if (version > bestVersion) {
                best = entry;
                bestVersion = version;
            } else if (version == bestVersion && version != 0) {
                if (name.contains(QLatin1String("release")) ||
                    (name.contains(QLatin1String("test")) &&
                     best.fileName().contains(QLatin1String("debug")))) {
                    best = entry;
                }
            }
        }
    }
    if (bestVersion == 0) {
        endJson(response, kJsonUtf8,
                answer(500, QStringLiteral("Cannot find firmware in local, please download first")));
        return;
    }
    if (k.cmd != 1 && k.cmd != 2) {
        qDebug() << "Unknown cmd =" << k.cmd;
        endJson(response, kJsonUtf8, answer(404, QStringLiteral("Unknown cmd")));
        return;
    }
    if (k.cmd == 1) {
        endDescription(response, k, best.filePath(), bestVersion);
        return;
    }
    const QString twin = twinOf(best.filePath());
    if (servable(twin)) {
        endDescription(response, k, twin, bestVersion);
        return;
    }
    withTwin(
        response, best.filePath(), twin,
        [response] {
            endJson(response, kJsonUtf8,
                    answer(500, QStringLiteral("Local firmware is invalid, please download again")));
        },
        [response] { endJson(response, kJsonUtf8, answer(500, QStringLiteral("Generate firmware failed"))); },
        [response, k, twin, bestVersion] { endDescription(response, k, twin, bestVersion); });
}

// Answers cmd 1 with a bare OK and cmd 2 with an upgrade flag as well. Any other cmd gets HTTP
// status 404 and an empty JSON object.
void HttpServerReqHandler::getServiceCommon(http::HttpServerRequest* request,
                                            http::HttpServerResponse* response) {
    const Keys k = readKeys(request);
    QJsonObject out;
    if (k.cmd == 1 || k.cmd == 2) {
        response->setStatusCode(200);
        out = answer(200, QStringLiteral("OK"));
        if (k.cmd == 2) {
            // State 0, which is also what a missing state reads as, gives 0. States 1 and 2 give 0
            // while fallbackEnable is set and 1 otherwise. All other states keep the 1 set here.
            int upgrade = 1;
            if (k.state == 0) {
                upgrade = 0;
            } else if (k.state == 1 || k.state == 2) {
                upgrade = GlobalParams::get().fallbackEnable ? 0 : 1;
            }
            out.insert("upgrade", upgrade);
        }
    } else {
        response->setStatusCode(404);
    }
    endJson(response, kJsonUtf8, out);
}

void HttpServerReqHandler::postServiceRespTask(http::HttpServerRequest* request,
                                               http::HttpServerResponse* response) {
    response->setStatusCode(200);
    // A body that is not a JSON object yields an empty object, so it ends in the "Unknown cmd"
    // answer without a separate parse check.
    const QJsonObject body = QJsonDocument::fromJson(request->collectedData()).object();
    QJsonObject out;
    if (body.value("cmd").toString() == QLatin1String("UpgradeProgress")) {
        // Only the presence of the three fields is checked. A type that is not a number is passed
        // on as 0, and a uuid or msg that is not a string as an empty string.
        if (body.contains("type") && body.contains("uuid") && body.contains("msg")) {
            emit GlobalParams::get().devUpgradeProgress(
                GlobalParams::UgProgressEnum(body.value("type").toInt()), body.value("uuid").toString(),
                body.value("msg").toString());
            out = answer(200, QStringLiteral("OK"));
        } else {
            out = answer(301, QStringLiteral("Param error"));
        }
    } else {
        out = answer(401, QStringLiteral("Unknown cmd"));
    }
    endJson(response, "application/json", out);
}

}  // namespace pc
}  // namespace zava
