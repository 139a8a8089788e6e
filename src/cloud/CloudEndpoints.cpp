/*
 * Typed calls to the cloud service, where each method shapes its arguments into a query, JSON body
 * or header and passes them to request() with the timeout of its route. Most wrap the caller's
 * completion in mapped(), which forwards an error and runs the route's parser only on a reply
 * object. The yes-or-no style calls, report and reportActive, fold errors into their own outcome
 * instead, and getIntroJob hands the reply on unparsed. No method here changes the service's state
 * or returns a result: answers arrive only through the completion. An introduction can be fetched
 * directly, or as a job whose identifier postIntroJob delivers and getIntroJob then takes.
 */
#include "cloud/AppUpdateWire.h"
#include "cloud/CloudFields.h"
#include "cloud/CloudService.h"
#include "cloud/EqTemplatesWire.h"
#include "cloud/FreeTodayWire.h"
#include "cloud/IntroWire.h"
#include "cloud/NoticeWire.h"
#include "cloud/PoolWire.h"
#include "cloud/ReportWire.h"
#include "cloud/TasteWire.h"

#include "base/JsonFields.h"
#include "core/Text.h"

#include <QJsonArray>

// The endpoints: each builds its request and turns a successful reply object into its payload.
// Fields are read leniently (JsonFields, CloudFields); only /report, /active, /eq/templates and
// /intro/job reject a reply for what it lacks.

using namespace CloudFields;

namespace {

QJsonArray stringArray(const QStringList& list) {
    QJsonArray array;
    for (const QString& item : list)
        array.append(item);
    return array;
}

// The elements when the value is an array of objects only, else nothing.
std::optional<QJsonArray> objectArray(const QJsonValue& value) {
    if (!value.isArray()) return std::nullopt;
    const QJsonArray array = value.toArray();
    for (const QJsonValue& element : array) {
        // One stray element voids the whole list: [{...}, 3] gives nothing, while [] gives an
        // empty array. Both callers turn nothing into an empty list, so a malformed array does not
        // make the reply an error.
        if (!element.isObject()) return std::nullopt;
    }
    return array;
}

// Adapts a completion for T to the one request() calls with a JSON object. The parser returns a
// CloudResult<T> rather than a bare T, so it can still turn a delivered reply into an error, as
// fetchEqTemplates and postIntroJob do.
template <class T, class Parse>
std::function<void(const CloudResult<QJsonObject>&)>
mapped(std::function<void(const CloudResult<T>&)> completion, Parse parse) {
    return [completion = std::move(completion), parse](const CloudResult<QJsonObject>& result) {
        // A caller may pass an empty completion; calling an empty std::function would throw, and
        // without a receiver there is no point in parsing.
        if (!completion) return;
        if (!result) {
            // The error converts to a CloudResult<T> unchanged, so the caller sees the same
            // failure that request() reported.
            completion(result.error());
            return;
        }
        completion(parse(result.value()));
    };
}

QString field(const QJsonObject& object, const char* key) {
    return JsonFields::text(object.value(QLatin1String(key)));
}

} // namespace

void CloudService::fetchTaste(const QList<AlbumPair>& albums,
                              std::function<void(const CloudResult<QString>&)> completion) const {
    QJsonArray list;
    for (const AlbumPair& pair : albums)
        list.append(QJsonObject{{"artist", pair.artist}, {"album", pair.album}});
    request(QStringLiteral("/taste"), "POST", {}, QJsonObject{{"albums", list}}, Timeouts::taste,
            {}, mapped<QString>(std::move(completion), [](const QJsonObject& reply) {
                // Only this route trims its text; fetchSwap passes its own on as received. A text
                // that is empty after trimming still counts as success.
                return CloudResult<QString>(
                    Text::trimmedWhitespaceAndNewlines(field(reply, "text")));
            }));
}

void CloudService::fetchSwap(const QString& taste, const QStringList& active,
                             const QStringList& cold, const QStringList& heard,
                             std::function<void(const CloudResult<QString>&)> completion) const {
    const QJsonObject body{{"taste", taste},
                           {"active", stringArray(active)},
                           {"cold", stringArray(cold)},
                           {"heard", stringArray(heard)}};
    request(QStringLiteral("/swap"), "POST", {}, body, Timeouts::swap, {},
            mapped<QString>(std::move(completion), [](const QJsonObject& reply) {
                return CloudResult<QString>(field(reply, "text"));
            }));
}

void CloudService::report(const QString& artist, const QString& album,
                          std::function<void(ReportOutcome)> completion) const {
    request(QStringLiteral("/report"), "POST", {},
            QJsonObject{{"artist", artist}, {"album", album}}, Timeouts::report, {},
            [completion = std::move(completion)](const CloudResult<QJsonObject>& result) {
                if (!completion) return;
                if (!result) {
                    completion(ReportOutcome::failed);
                    return;
                }
                const QJsonObject& reply = result.value();
                const QJsonValue counted = reply.value(QStringLiteral("counted"));
                // All three fields are checked before any outcome is read from them, so a reply
                // that says ok but lacks the reports number is failed, not alreadyCounted.
                if (!isTrue(reply.value(QStringLiteral("ok"))) ||
                    !isNumber(reply.value(QStringLiteral("reports"))) || !isNumber(counted)) {
                    completion(ReportOutcome::failed);
                } else if (isTrue(counted)) {
                    // Tested before degraded, so a report that was counted stays counted even if
                    // the reply is also marked degraded.
                    completion(ReportOutcome::counted);
                } else if (isTrue(reply.value(QStringLiteral("degraded")))) {
                    completion(ReportOutcome::notCounted);
                } else {
                    // What remains is a well-formed reply that neither counted the report nor
                    // blames a degraded service.
                    completion(ReportOutcome::alreadyCounted);
                }
            });
}

void CloudService::fetchPool(
    std::function<void(const CloudResult<QList<PoolAlbum>>&)> completion) const {
    request(QStringLiteral("/pool"), "GET", {}, std::nullopt, Timeouts::pool, {},
            mapped<QList<PoolAlbum>>(std::move(completion), [](const QJsonObject& reply) {
                QList<PoolAlbum> albums;
                if (const auto elements = objectArray(reply.value(QStringLiteral("albums")))) {
                    for (const QJsonValue& element : *elements) {
                        const QJsonObject object = element.toObject();
                        // Elements keep the order of the reply and none is dropped for a missing
                        // field, unlike equalizer templates without an identifier.
                        albums.append({field(object, "artist"), field(object, "album"),
                                       field(object, "year")});
                    }
                }
                return CloudResult<QList<PoolAlbum>>(albums);
            }));
}

void CloudService::fetchNotice(std::function<void(const CloudResult<Notice>&)> completion) const {
    request(QStringLiteral("/notice"), "GET", {}, std::nullopt, Timeouts::notice, {},
            mapped<Notice>(std::move(completion), [](const QJsonObject& reply) {
                // No field is required here, so a reply without a text is delivered as a success
                // and the caller has to look at the content.
                return CloudResult<Notice>(Notice{field(reply, "text"), field(reply, "url"),
                                                  number(reply.value(QStringLiteral("ts")))});
            }));
}

void CloudService::fetchAppUpdate(
    std::function<void(const CloudResult<AppUpdate>&)> completion) const {
    request(QStringLiteral("/app-update"), "GET", {}, std::nullopt, Timeouts::appUpdate, {},
            mapped<AppUpdate>(std::move(completion), [](const QJsonObject& reply) {
                // Filled by position, so the order must follow the declaration of AppUpdate.
                // Nearly all members are strings: swapping two of them, say sha256 and signature,
                // would still compile.
                return CloudResult<AppUpdate>(AppUpdate{
                    field(reply, "version"), field(reply, "level"), field(reply, "note"),
                    field(reply, "zip_url"), field(reply, "sha256"),
                    integer(reply.value(QStringLiteral("size"))), field(reply, "signature")});
            }));
}

void CloudService::reportActive(const QString& version,
                                std::function<void(bool)> completion) const {
    request(QStringLiteral("/active"), "POST", {}, QJsonObject{{"version", version}},
            Timeouts::active, {},
            [completion = std::move(completion)](const CloudResult<QJsonObject>& result) {
                // A failed request and a reply without a true ok both become false. The order of
                // the two tests matters: value() is read only once the result is known to hold
                // one.
                if (completion)
                    completion(result.ok() && isTrue(result.value().value(QStringLiteral("ok"))));
            });
}

void CloudService::fetchFreeToday(
    std::function<void(const CloudResult<FreeToday>&)> completion) const {
    request(QStringLiteral("/free/today"), "GET", {}, std::nullopt, Timeouts::freeToday, {},
            mapped<FreeToday>(std::move(completion), [](const QJsonObject& reply) {
                return CloudResult<FreeToday>(
                    FreeToday{field(reply, "date"), field(reply, "artist"), field(reply, "album"),
                              field(reply, "year"), field(reply, "text")});
            }));
}

namespace {

// The revision goes into a header field as it is: only printable ASCII can go out safely.
bool isSendableRevision(const QString& rev) {
    if (rev.isEmpty()) return false;
    for (const QChar c : rev) {
        // Space (0x20) to tilde (0x7e) pass. A line break, which would end the header field, and a
        // letter such as é (0xe9) do not, which also means that toLatin1() in the caller loses
        // nothing.
        if (c.unicode() < 0x20 || c.unicode() > 0x7e) return false;
    }
    return true;
}

} // namespace

void CloudService::fetchEqTemplates(
    const std::optional<QString>& cachedRev,
    std::function<void(const CloudResult<EqFetchOutcome>&)> completion) const {
    HttpHeaders headers;
    // A revision that cannot be sent is left out rather than failing the call: the request then
    // goes out as if nothing were cached.
    if (cachedRev && isSendableRevision(*cachedRev))
        headers.append(std::pair<QByteArray, QByteArray>("X-Eq-Rev", cachedRev->toLatin1()));
    request(QStringLiteral("/eq/templates"), "GET", {}, std::nullopt, Timeouts::eqTemplates,
            headers, mapped<EqFetchOutcome>(std::move(completion), [](const QJsonObject& reply) {
                const QString rev = field(reply, "rev");
                // Checked before templates, because an unchanged reply need not carry any.
                if (isTrue(reply.value(QStringLiteral("unchanged"))))
                    return CloudResult<EqFetchOutcome>(EqFetchOutcome::unchanged(rev));
                // Only a missing key is an error. A key with an unusable value, such as null or an
                // array with a non-object in it, gives a full outcome with no templates.
                if (!reply.contains(QStringLiteral("templates")))
                    return CloudResult<EqFetchOutcome>(humanError(QStringLiteral(""), 0));
                QList<EqTemplateWire> templates;
                if (const auto elements = objectArray(reply.value(QStringLiteral("templates")))) {
                    for (const QJsonValue& element : *elements) {
                        EqTemplateWire parsed = parseEqTemplate(element.toObject());
                        // A template without an identifier is skipped on its own; the others in
                        // the reply are kept.
                        if (!parsed.id.isEmpty()) templates.append(std::move(parsed));
                    }
                }
                return CloudResult<EqFetchOutcome>(EqFetchOutcome::full(templates, rev));
            }));
}

EqTemplateWire CloudService::parseEqTemplate(const QJsonObject& object) {
    EqTemplateWire parsed;
    parsed.id = field(object, "id");
    parsed.name = field(object, "name");
    parsed.intro = field(object, "intro");
    const QJsonValue kind = object.value(QStringLiteral("kind"));
    // The fallback covers a missing or non-string kind only. Any string passes through as it is,
    // even an empty or unknown one.
    parsed.kind = kind.isString() ? kind.toString() : QStringLiteral("hp");
    parsed.L = parseEqBands(object.value(QStringLiteral("L")));
    parsed.R = parseEqBands(object.value(QStringLiteral("R")));
    return parsed;
}

QList<EqBandWire> CloudService::parseEqBands(const QJsonValue& value) {
    // Limits the bands accepted, not the entries read: of seven entries whose first two are
    // malformed, the other five are all taken.
    constexpr qsizetype maxBands = 5;
    QList<EqBandWire> bands;
    if (!value.isArray()) return bands;
    const QJsonArray entries = value.toArray();
    for (const QJsonValue& entry : entries) {
        // An entry that is not an array voids the whole list, so this pass over all entries must
        // finish before the first band is added.
        if (!entry.isArray()) return bands;
    }
    for (const QJsonValue& entry : entries) {
        const QJsonArray band = entry.toArray();
        // From here on a bad entry costs only itself. Elements after the fourth are ignored.
        if (band.size() < 4) continue;
        // A band is three numbers followed by a string; a number written as text is not converted
        // but drops the band.
        if (!isNumber(band[0]) || !isNumber(band[1]) || !isNumber(band[2]) || !band[3].isString())
            continue;
        bands.append({number(band[0]), number(band[1]), number(band[2]), band[3].toString()});
        if (bands.size() == maxBands) break;
    }
    return bands;
}

void CloudService::postIntroJob(const QString& artist, const QString& album, const QString& year,
                                bool trusted,
                                std::function<void(const CloudResult<QString>&)> completion) const {
    QJsonObject body{{"artist", artist}, {"album", album}, {"year", year}};
    // The key is sent only when true, so an untrusted request carries no such field rather than a
    // false one.
    if (trusted) body.insert(QStringLiteral("trusted"), true);
    request(QStringLiteral("/intro/job"), "POST", {}, body, Timeouts::introJob, {},
            mapped<QString>(std::move(completion), [](const QJsonObject& reply) {
                // An empty identifier could only be polled as a job that does not exist.
                const QString job = field(reply, "job");
                if (job.isEmpty()) return CloudResult<QString>(humanError(QStringLiteral(""), 0));
                return CloudResult<QString>(job);
            }));
}

// Asks the same path as postIntroJob, with GET and the identifier as a query item. The completion
// goes straight to request(), without the empty check that mapped() adds.
void CloudService::getIntroJob(const QString& job, Completion completion) const {
    request(QStringLiteral("/intro/job"), "GET", {{QStringLiteral("id"), job}}, std::nullopt,
            Timeouts::introJob, {}, std::move(completion));
}

void CloudService::fetchIntro(
    const QString& artist, const QString& album, const QString& year, bool trusted,
    std::function<void(const CloudResult<IntroPayload>&)> completion) const {
    QueryItems query{{QStringLiteral("artist"), artist},
                     {QStringLiteral("album"), album},
                     {QStringLiteral("year"), year}};
    // A query holds only text, so the flag is "1" here where the job's body has a JSON true; it is
    // likewise absent when not set.
    if (trusted) query.append({QStringLiteral("trusted"), QStringLiteral("1")});
    request(QStringLiteral("/intro"), "GET", query, std::nullopt, Timeouts::intro, {},
            mapped<IntroPayload>(std::move(completion), [](const QJsonObject& reply) {
                return CloudResult<IntroPayload>(parseIntroPayload(reply));
            }));
}

// Never fails: an empty object still yields a payload, with source "ai".
IntroPayload CloudService::parseIntroPayload(const QJsonObject& object) {
    IntroPayload payload;
    payload.text = field(object, "text");
    const QJsonValue source = object.value(QStringLiteral("source"));
    // As with a template's kind, only a missing or non-string source takes the default; an empty
    // string is kept.
    payload.source = source.isString() ? source.toString() : QStringLiteral("ai");
    payload.singlePara = isTrue(object.value(QStringLiteral("single_para")));
    payload.blocked = isTrue(object.value(QStringLiteral("blocked")));
    payload.year = field(object, "year");
    return payload;
}
