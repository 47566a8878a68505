#include "quarn/fw/plugins/updater.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <memory>

#include "quarn/base/base64url.h"
#include "quarn/base/files.h"
#include "quarn/base/json.h"
#include "quarn/fw/plugins/minisign.h"
#include "quarn/manifest/config.h"

namespace quarn::fw::plugins {
namespace {

struct Sink {
  std::string body;
  std::size_t limit = 0;
  bool over = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (sink->body.size() + n > sink->limit) {
    sink->over = true;
    return 0;  // ends the transfer
  }
  sink->body.append(data, n);
  return n;
}

// libcurl and its TLS, LDAP and SSH libraries are loaded at the first update check, not at start-up:
// linked, they cost every start their load and relocation although most runs fetch nothing.
struct Curl {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  std::string error;  // why loading failed; empty once loaded
};

template <class F>
bool resolve(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(library, name));
  return slot != nullptr;
}

const Curl& curl_api() {
  static const Curl api = [] {
    Curl c;
    // The soname of the ABI the headers describe; the library stays loaded for the process's life.
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      const char* why = ::dlerror();
      c.error = std::string("cannot load libcurl: ") + (why ? why : "unknown error");
      return c;
    }
    if (!resolve(library, "curl_global_init", c.global_init) || !resolve(library, "curl_easy_init", c.easy_init) ||
        !resolve(library, "curl_easy_cleanup", c.easy_cleanup) ||
        !resolve(library, "curl_easy_setopt", c.easy_setopt) ||
        !resolve(library, "curl_easy_perform", c.easy_perform) ||
        !resolve(library, "curl_easy_getinfo", c.easy_getinfo) ||
        !resolve(library, "curl_easy_strerror", c.easy_strerror)) {
      c.error = "cannot load libcurl: a function is missing";
      return c;
    }
    if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) c.error = "cannot start libcurl";
    return c;
  }();
  return api;
}

// a < b for release versions; a pre-release is below its release.
bool older(const manifest::SemVer& a, const manifest::SemVer& b) {
  if (a.major != b.major) return a.major < b.major;
  if (a.minor != b.minor) return a.minor < b.minor;
  if (a.patch != b.patch) return a.patch < b.patch;
  if (a.pre.empty() != b.pre.empty()) return !a.pre.empty();
  return a.pre < b.pre;
}

Result<std::string> text_field(const Json& object, const char* key, bool required) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    if (required) return fail(std::string("release description: missing ") + key);
    return std::string();
  }
  if (!it->is_string()) return fail(std::string("release description: ") + key + " is not a text");
  return it->get<std::string>();
}

Result<Release> parse_release(const std::string& text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return fail("release description: not a JSON object");
  const Json& doc = *parsed;
  Release release;
  QUARN_TRY(release.version, text_field(doc, "version", true));
  QUARN_TRY(release.notes, text_field(doc, "notes", false));
  QUARN_TRY(release.pub_date, text_field(doc, "pub_date", false));
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object() || !platforms->contains(kUpdaterPlatform) ||
      !(*platforms)[std::string(kUpdaterPlatform)].is_object()) {
    return fail("release description: no release for " + std::string(kUpdaterPlatform));
  }
  const Json& entry = (*platforms)[std::string(kUpdaterPlatform)];
  QUARN_TRY(release.url, text_field(entry, "url", true));
  QUARN_TRY(auto signature, text_field(entry, "signature", true));
  auto decoded = base64_decode(signature);
  if (!decoded) return fail("release description: the signature is not base64");
  release.signature.assign(decoded->begin(), decoded->end());
  return release;
}

Json release_json(const Release& release, const std::string& current) {
  return Json::object({{"version", release.version},
                       {"currentVersion", current},
                       {"date", release.pub_date.empty() ? Json(nullptr) : Json(release.pub_date)},
                       {"body", release.notes.empty() ? Json(nullptr) : Json(release.notes)}});
}

// The staged file's name comes from the version, never from the server's URL.
std::string staged_name(const std::string& version) {
  std::string name = "quarnhaven-";
  for (char c : version) name.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ? c : '_');
  return name + ".update";
}

}  // namespace

Result<std::string> https_get(const UpdaterConfig& config, const std::string& url, std::size_t limit) {
  if (!url.starts_with("https://")) return fail("refusing " + url + ": only https is used");
  const Curl& api = curl_api();
  if (!api.error.empty()) return fail(api.error);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(api.easy_init(), api.easy_cleanup);
  if (!curl) return fail("cannot start a transfer");
  Sink sink;
  sink.limit = limit;
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  api.easy_setopt(c, CURLOPT_URL, url.c_str());
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  api.easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (config.ca_file) api.easy_setopt(c, CURLOPT_CAINFO, config.ca_file->c_str());
  api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(config.timeout.count()));
  api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.timeout.count()));
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  CURLcode code = api.easy_perform(c);
  if (sink.over) return fail("fetching " + url + ": more than " + std::to_string(limit) + " bytes");
  if (code != CURLE_OK) {
    return fail("fetching " + url + ": " + (error[0] ? std::string(error) : api.easy_strerror(code)));
  }
  long status = 0;
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return fail("fetching " + url + ": status " + std::to_string(status));
  return std::move(sink.body);
}

Result<std::optional<Release>> check_for_update(const UpdaterConfig& config) {
  QUARN_TRY(auto current, manifest::parse_semver(config.current_version));
  if (config.endpoints.empty()) return fail("no update endpoint is configured");
  std::string last_error;
  for (const auto& endpoint : config.endpoints) {
    auto body = https_get(config, endpoint, config.max_description);
    if (!body) {
      last_error = body.error();
      continue;
    }
    QUARN_TRY(auto release, parse_release(*body));
    QUARN_TRY(auto offered, manifest::parse_semver(release.version));
    if (!older(current, offered)) return std::optional<Release>();
    return std::optional<Release>(std::move(release));
  }
  return fail(last_error);
}

Result<std::filesystem::path> download_and_stage(const UpdaterConfig& config, const Release& release) {
  QUARN_TRY(auto key, manifest::parse_minisign_public_key(config.pubkey));
  QUARN_TRY(auto data, https_get(config, release.url, config.max_download));
  // Nothing of the download is kept unless it verifies.
  QUARN_TRY_STATUS(verify_minisign(key, release.signature,
                                   std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())));
  if (config.staging_dir.empty()) return fail("staging the update: there is no app data folder");
  std::error_code ec;
  std::filesystem::create_directories(config.staging_dir, ec);
  if (ec) return fail("staging the update: " + ec.message());
  const auto target = config.staging_dir / staged_name(release.version);
  AtomicWriteOptions options;
  options.temp_name = target.filename().string() + ".tmp";
  options.mode = 0600;
  QUARN_TRY_STATUS(write_file_atomic(target, data, options));
  return target;
}

Plugin updater_plugin(std::function<std::optional<UpdaterConfig>()> settings) {
  Plugin plugin;
  plugin.name = std::string(kUpdaterPluginName);
  plugin.invoke = [settings](const Invoke& call, std::string_view command) {
    if (command != "check" && command != "download_and_install") return false;
    Responder responder = call.responder();
    auto given = settings ? settings() : std::nullopt;
    if (!given) return responder.reject("the updater is not configured");
    auto config = std::make_shared<const UpdaterConfig>(std::move(*given));
    const bool install = command == "download_and_install";
    bool spawned = call.app().spawn_blocking([config, responder, install] {
      try {
        auto found = check_for_update(*config);
        if (!found) {
          responder.reject(found.error());
        } else if (!*found) {
          responder.resolve_json("null");
        } else if (!install) {
          responder.resolve(release_json(**found, config->current_version));
        } else {
          auto staged = download_and_stage(*config, **found);
          if (staged) {
            responder.resolve(Json::object({{"staged", staged->string()}}));
          } else {
            responder.reject(staged.error());
          }
        }
      } catch (...) {
        responder.reject(current_exception_text());
      }
    });
    if (!spawned) responder.reject("the application is stopping");
    return true;
  };
  return plugin;
}

}  // namespace quarn::fw::plugins
