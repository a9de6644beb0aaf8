/*
 * Serves App Store search answers over HTTPS on the loopback address, made by editing a recorded
 * real answer as text. A request's parameters go to appStoreFind, which picks catalog entries, and
 * appStoreAnswer writes these into the recorded text. The constructor binds a port, starts the
 * listening thread and waits for it; the destructor stops the server and then joins that thread.
 * Handlers run on the server's threads, so the request log is shared under a mutex, while the
 * catalog stays unchanged after construction.
 */
#include "sim/app_store.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "sim/app_store_answer.h"

namespace tg::sim {

namespace {

// The real answer with one member's string value replaced (the member is written as
// "NAME":"VALUE"); values put in are JSON-escaped.
std::string withMember(std::string text, const std::string& name, const std::string& value) {
  // The key ends with the value's opening quote, so only a string member written without a space
  // after the colon matches. An absent member leaves the text as it was.
  const std::string key = "\"" + name + "\":\"";
  const auto at = text.find(key);
  if (at == std::string::npos) return text;
  const auto start = at + key.size();
  // The old value runs to the next quote, so the recorded value must hold no escaped quote itself.
  const auto end = text.find('"', start);
  std::string escaped;
  for (const char c : value) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return text.replace(start, end - start, escaped);
}

std::string lowered(std::string text) {
  // std::tolower needs a value in the unsigned char range; a plain char of a UTF-8 name may be
  // negative, which is undefined behaviour.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::string appStoreAnswer(const std::vector<AppStoreEntry>& results) {
  // The real answer's frame around its one result: "...\"resultCount\":" COUNT ",\n
  // \"results\": [\n" RESULTS "]\n}...".
  const std::string real(kRealAppStoreAnswer);
  const std::string count = "\"resultCount\":";
  const std::string head = "\"results\": [\n";
  const auto countAt = real.find(count) + count.size();
  const auto open = real.find(head);
  // Searching from the end finds the bracket that closes the results list, not one inside the
  // result.
  const auto close = real.rfind("]\n}");
  const std::string result = real.substr(open + head.size(), close - open - head.size());
  std::string body;
  for (const AppStoreEntry& entry : results) {
    std::string one = withMember(result, "bundleId", entry.bundleId);
    one = withMember(one, "trackName", entry.trackName);
    one = withMember(one, "trackCensoredName", entry.trackName);
    one = withMember(one, "primaryGenreName", entry.genre);
    // "genres":["Utilities"] names the primary genre first.
    const std::string genres = "\"genres\":[\"";
    // The value here sits in an array, out of withMember's reach, so its first element is replaced
    // by position.
    if (const auto at = one.find(genres); at != std::string::npos) {
      const auto start = at + genres.size();
      one.replace(start, one.find('"', start) - start, entry.genre);
    }
    if (!body.empty()) body += ", \n";
    body += one;
  }
  // The recorded number is dropped up to the comma after it, whatever its length; two results put
  // "2" there.
  const auto countEnd = real.find(',', countAt);
  const std::string frame = real.substr(countEnd, open - countEnd);  // ",\n "
  return real.substr(0, countAt) + std::to_string(results.size()) + frame +
         (results.empty() ? "\"results\": []\n}\n" : head + body + real.substr(close));
}

std::vector<AppStoreEntry> appStoreFind(const std::vector<AppStoreEntry>& catalog,
                                        const std::string& endpoint,
                                        const std::map<std::string, std::string>& parameters) {
  std::vector<AppStoreEntry> found;
  const auto value = [&](const char* name) {
    const auto it = parameters.find(name);
    return it == parameters.end() ? std::string() : it->second;
  };
  if (endpoint == "lookup") {
    const std::string id = value("bundleId");
    for (const auto& entry : catalog) {
      if (!id.empty() && entry.bundleId == id) found.push_back(entry);
    }
  } else if (endpoint == "search") {
    const std::string term = lowered(value("term"));
    // A missing or non-numeric limit gives 0, which means no limit.
    const long limit = std::atol(value("limit").c_str());
    for (const auto& entry : catalog) {
      // An empty term has to be ruled out, since find("") succeeds in every name.
      if (!term.empty() && lowered(entry.trackName).find(term) != std::string::npos)
        found.push_back(entry);
      if (limit > 0 && static_cast<long>(found.size()) >= limit) break;
    }
  }
  return found;
}

AppStoreStandIn::AppStoreStandIn(std::vector<AppStoreEntry> catalog, const std::string& certFile,
                                 const std::string& keyFile)
    : catalog_(std::move(catalog)),
      server_(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())) {
  // Makes one handler per endpoint. The endpoint is captured by copy because the loop variable
  // below is gone when requests arrive.
  const auto answer = [this](const std::string& endpoint) {
    return [this, endpoint](const httplib::Request& request, httplib::Response& response) {
      std::map<std::string, std::string> parameters;
      // emplace keeps the first value when a parameter name is repeated.
      for (const auto& [name, value] : request.params) parameters.emplace(name, value);
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(endpoint + (endpoint == "lookup" ? " bundleId=" : " term=") +
                            (endpoint == "lookup" ? request.get_param_value("bundleId")
                                                  : request.get_param_value("term")));
      }
      response.set_content(appStoreAnswer(appStoreFind(catalog_, endpoint, parameters)),
                           "text/javascript; charset=utf-8");
    };
  };
  for (const std::string endpoint : {"lookup", "search"}) {
    server_->Get("/" + endpoint, answer(endpoint));
    server_->Post("/" + endpoint, answer(endpoint));
  }
  // Without a port no thread is started and ok() stays false.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

AppStoreStandIn::~AppStoreStandIn() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string AppStoreStandIn::url() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> AppStoreStandIn::requests() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

}  // namespace tg::sim
