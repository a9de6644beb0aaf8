/*
 * Sends JSON requests to the service with proof of the device attached, and decodes answers into
 * records. postJSON gets the proof fields from headersFor, makes the exchange and passes the
 * answer to takeAnswer, which drops or adopts a session and tells whether to send again. The
 * session, its counter and its opening time are shared by those two methods, so an answer should
 * be taken before the next request is built. decodeEnvelope works separately on an answer's text,
 * and deviceUUID reads an identifier through a shell command.
 */
#include "common/service_client.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <system_error>

#include "common/json_fields.h"
#include "common/platform/clock.h"
#include "common/platform/commands.h"
#include "common/platform/console.h"
#include "common/platform/http.h"

namespace tg {

// Gives the fields for one request: none without a usable key, a keyed hash while a session is
// held, otherwise a signature. Each call within a session uses up a number, so the result belongs
// to a single sending and must not be reused.
HttpHeaders RequestSigner::headersFor(std::string_view url, std::string_view body) {
  if (!signer_) {
    std::error_code ec;
    // symlink_status does not follow a link, so a link to a missing target counts as present and
    // its read failure gets reported. A file that is not there is passed over silently, and later
    // calls look again, so a key that appears afterwards is picked up.
    if (!std::filesystem::exists(std::filesystem::symlink_status(keyFile_, ec))) return {};
    Result<DeviceSigner> read = DeviceSigner::fromFile(keyFile_);
    if (!read) {
      // The message is printed once, while the read itself is tried again at each request until it
      // succeeds.
      if (!reported_) console_.print("Requests go unsigned: " + read.error());
      reported_ = true;
      return {};
    }
    signer_.emplace(std::move(*read));
  }
  const double now = clock_.unscaledNow();
  // floor and not a plain cast, which would round towards zero: 12.9 gives 12 either way, but -0.5
  // gives -1 here. The same whole number goes into the header and the proof.
  const auto time = static_cast<std::int64_t>(std::floor(now));
  // The limit is 3600 - 300 = 3300 seconds: a session opened at 1000 still serves at 4300 and is
  // dropped just after. The request then falls through to the signed form below.
  if (session_ && now - sessionOpened_ > static_cast<double>(kSessionLifetime - 300)) {
    session_.reset();
  }
  if (session_) {
    // takeAnswer sets the counter to 0, so the first request of a session carries 1. The number in
    // the header and the one in the hash must be the same.
    ++sessionNumber_;
    return {{std::string(kRequestTimeHeader), std::to_string(time)},
            {std::string(kSessionHeader), session_->name + " " + std::to_string(sessionNumber_)},
            {std::string(kSessionProofHeader),
             sessionProof(*session_, sessionNumber_, "POST", urlPath(url), time, body)}};
  }
  HttpHeaders fields{
      {std::string(kRequestTimeHeader), std::to_string(time)},
      {std::string(kRequestSignatureHeader), signer_->sign("POST", urlPath(url), time, body)}};
  // Asks for a session along with the signature; takeAnswer adopts an offer under the same
  // condition.
  if (sessions_ == Sessions::Keep) {
    fields.emplace_back(std::string(kSessionHeader), std::string(kSessionRequest));
  }
  return fields;
}

bool RequestSigner::takeAnswer(const HttpAnswer& answer) {
  if (!signer_) return false;
  if (session_ && answer.header(kSessionHeader) == kSessionUnknown) {
    // With the session gone, the next headersFor signs, which is what makes the repeat that `true`
    // asks for worthwhile.
    session_.reset();
    return true;
  }
  const std::string offer = answer.header(kSessionOfferHeader);
  if (sessions_ == Sessions::Keep && !offer.empty()) {
    // An offer that cannot be joined changes nothing: a session already held stays, and without
    // one requests go on being signed.
    if (std::optional<ProofSession> joined = signer_->joinSession(offer)) {
      session_ = std::move(joined);
      sessionNumber_ = 0;
      sessionOpened_ = clock_.unscaledNow();
    }
  }
  return false;
}

std::string JSONSender::postJSON(const std::string& url, const nlohmann::json& parameters,
                                 const HttpHeaders& extraHeaders) {
  // A dictionary that cannot be serialized goes out without a body.
  std::string body = json::dumpCompact(parameters).value_or("");
  console_.print(url);
  HttpHeaders headers{{"Content-Type", "application/json"}};
  headers.insert(headers.end(), extraHeaders.begin(), extraHeaders.end());
  // Built anew for each sending, because the second one needs a signature instead of the refused
  // session proof. It covers `body`, so exactly that string must be sent.
  const auto withProof = [&] {
    HttpHeaders all = headers;
    if (signer_ != nullptr) {
      for (auto& field : signer_->headersFor(url, body)) all.push_back(std::move(field));
    }
    return all;
  };
  Result<HttpAnswer> result = http_.exchange(url, withProof(), body);
  // A session the service no longer holds (it restarted, or another instance answered) changed
  // nothing there: the same request goes once more, signed.
  if (result && signer_ != nullptr && signer_->takeAnswer(*result)) {
    result = http_.exchange(url, withProof(), body);
    // This call can pick up a new offer but not ask for a third sending: the first one cleared the
    // session, and headersFor does not set one.
    if (result) (void)signer_->takeAnswer(*result);
  }
  // Assumed failed until the answer has passed both checks. On failure the text of the last good
  // answer is returned, so callers must look at this flag to tell old text from new.
  lastExchangeFailed_ = true;
  if (!result) {
    console_.print(result.error());
    return lastResponseText_;
  }
  if (!isValidUTF8(result->body)) {
    console_.print("The answer is not valid UTF-8 text.");
    return lastResponseText_;
  }
  lastExchangeFailed_ = false;
  lastResponseText_ = std::move(result->body);
  return lastResponseText_;
}

namespace {

DataClass decodeDataClass(const nlohmann::json& o) {
  DataClass d;
  d.id = json::wholeNumber(o, "id");
  d.userID = json::wholeNumber(o, "user_id");
  d.childID = json::wholeNumber(o, "child_id");
  d.monitorActive = json::boolean(o, "monitor_active");
  d.deviceActive = json::boolean(o, "device_active");
  d.parameterModified = json::boolean(o, "parameter_modified");
  d.mainswitchGaming = json::boolean(o, "mainswitch_gaming");
  d.mainswitchYoutube = json::boolean(o, "mainswitch_youtube");
  d.mainswitchSocialmedia = json::boolean(o, "mainswitch_socialmedia");
  d.screenOffStart = json::wholeNumber(o, "screen_off_start");
  d.screenOffStop = json::wholeNumber(o, "screen_off_stop");
  d.extensionRequest = json::text(o, "extension_request");
  d.mainswitchTimer = json::wholeNumber(o, "mainswitch_timer");
  d.latestVersion = json::number(o, "latest_version");
  d.isSchoolDevice = json::boolean(o, "is_school_device");
  d.mainSwitchAutoOnTime = json::wholeNumber(o, "mainSwitchAutoOnTime");
  d.school_hour_start = json::wholeNumber(o, "school_hour_start");
  d.school_hour_stop = json::wholeNumber(o, "school_hour_stop");
  d.mainSwitchAutoOffTime = json::wholeNumber(o, "mainSwitchAutoOffTime");
  d.mainSwitchOnOff = json::wholeNumber(o, "mainSwitchOnOff");
  d.mandatoryBreakDuration = json::wholeNumber(o, "mandatoryBreakDuration");
  d.extensionAutoAllowed = json::boolean(o, "extensionAutoAllowed");
  d.timezone = json::text(o, "timezone");
  d.serverTime = json::wholeNumber(o, "serverTime");
  d.dailyAllowance = json::wholeNumber(o, "daily_allowance");
  d.breakAfter = json::wholeNumber(o, "break_after");
  // A missing or null week leaves d.week as DataClass sets it up.
  if (const auto week = o.find("week"); week != o.end() && !week->is_null()) {
    d.week = weekFromJSON(*week);
  }
  return d;
}

VSTDataClass decodeVSTDataClass(const nlohmann::json& o) {
  VSTDataClass d;
  d.allowed = json::boolean(o, "allowed");
  d.cumulativeAllowed = json::boolean(o, "cumulativeAllowed");
  d.mandatoryBreakAllowed = json::boolean(o, "mandatoryBreakAllowed");
  d.lastUsed = json::wholeNumber(o, "lastUsed");
  d.usedSeconds = json::wholeNumber(o, "usedSeconds");
  d.stretchSeconds = json::wholeNumber(o, "stretchSeconds");
  return d;
}

// The fields around the payload are the same for both records, so only the payload's decoder
// differs. r.data stays unset when json::object finds no object.
template <typename Record, typename Payload, typename DecodePayload>
Record decodeStatusRecord(const nlohmann::json& o, DecodePayload decodePayload) {
  Record r;
  r.status = json::text(o, "status");
  r.errorCode = json::wholeNumber(o, "errorCode");
  r.errorMessage = json::text(o, "errorMessage");
  if (const nlohmann::json* data = json::object(o, "data")) r.data = decodePayload(*data);
  return r;
}

std::optional<JSONResponse> decodeEnvelopeText(std::string_view text) {
  std::optional<nlohmann::json> parsed = json::parseBounded(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // An exception while decoding rejects the whole envelope, so no half-filled response gets out.
  try {
    const nlohmann::json& o = *parsed;
    JSONResponse r;
    if (const nlohmann::json* p = json::object(o, "PCMonitorInfo")) {
      r.pcMonitorInfo = decodeStatusRecord<PCMonitorInfo, DataClass>(*p, decodeDataClass);
    }
    if (const nlohmann::json* v = json::object(o, "validateScreenTime")) {
      r.validateScreenTime =
          decodeStatusRecord<ValidateScreenTime, VSTDataClass>(*v, decodeVSTDataClass);
    }
    r.status = json::text(o, "status");
    if (const nlohmann::json* d = json::object(o, "data")) {
      JSONResponseData data;
      data.extensionRequest = json::text(*d, "extension_request");
      r.data = data;
    }
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<JSONResponse> decodeEnvelope(Console& console, std::string_view answerText) {
  std::string text;
  text.reserve(answerText.size());
  for (char c : answerText) {
    // Dropping the brackets turns an answer wrapped in a list, such as [{"status":"ok"}], into the
    // bare object that decodeEnvelopeText requires. Brackets within string values go too.
    if (c != ']' && c != '[') text += c;
  }
  console.print(text);
  return decodeEnvelopeText(text);
}

std::string deviceUUID(Console& console, Commands& commands) {
  std::string uuid = commands.runShell(std::string(kDeviceUUIDCommand)).value_or("");
  // Command output usually ends with a line feed, which would otherwise become part of the
  // identifier. A command without a result gives an empty string.
  uuid.erase(std::remove_if(uuid.begin(), uuid.end(),
                            [](unsigned char c) { return std::isspace(c) != 0; }),
             uuid.end());
  console.print(uuid);
  return uuid;
}

}  // namespace tg
