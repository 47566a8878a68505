#include "quarn/fw/plugins/updater.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "quarn/base/base64url.h"
#include "quarn/base/crypto.h"
#include "quarn/base/files.h"
#include "quarn/base/json.h"
#include "quarn/fw/plugins/minisign.h"
#include "quarn/manifest/config.h"

namespace quarn::fw::plugins {
namespace {

// Where a transfer's body goes: each piece to `piece`, at most `limit` bytes in all.
struct Sink {
  const std::function<Status(std::string_view)>* piece = nullptr;
  std::size_t limit = 0;
  std::size_t received = 0;
  bool over = false;
  Status refused;  // what `piece` answered when it stopped the transfer
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (n > sink->limit - sink->received) {
    sink->over = true;
    return 0;  // ends the transfer
  }
  sink->received += n;
  if (Status taken = (*sink->piece)(std::string_view(data, n)); !taken) {
    sink->refused = std::move(taken);
    return 0;
  }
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

// The staging folder, reached one folder at a time from the app data folder above it: each must be
// this user's own (never another user's, never through another user's link), and loose modes are
// tightened.
Result<UniqueFd> open_staging_dir(const std::filesystem::path& staging_dir, OwnDir how) {
  std::filesystem::path dir = staging_dir;
  if (!dir.has_filename()) dir = dir.parent_path();
  auto opened = open_own_dir(dir.parent_path(), dir.filename(), how);
  if (!opened) return fail("staging the update: " + opened.error());
  return opened;
}

// Six letters or digits for a temporary's name.
std::string random_suffix() {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uint8_t bytes[6] = {};
  fill_random(bytes);
  std::string suffix;
  for (std::uint8_t b : bytes) suffix.push_back(kLetters[b % kLetters.size()]);
  return suffix;
}

// A fresh temporary (mode 0600) in the staging folder, beside the name it will become; removed when it
// goes out of scope without commit.
class StagingFile {
 public:
  StagingFile() = default;
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;
  ~StagingFile() {
    if (!name_.empty()) ::unlinkat(dir_, name_.c_str(), 0);
  }

  // dir_fd stays open for as long as this lives.
  Status create(int dir_fd, const std::string& target_name) {
    static const std::string taken = os_error_text(EEXIST);
    for (int attempt = 0; attempt < 64; ++attempt) {
      std::string name = "." + target_name + "." + random_suffix();
      auto fd = open_own_file_at(dir_fd, name, O_RDWR | O_CREAT | O_EXCL, 0600);
      if (!fd) {
        if (fd.error() == taken) continue;
        return fail("staging the update: " + fd.error());
      }
      dir_ = dir_fd;
      name_ = std::move(name);
      // The exact bits, whatever the file-creation mask.
      if (::fchmod(fd->get(), 0600) != 0) return fail("staging the update: " + os_error_text(errno));
      // Held while the download lasts: tells a live temporary from one a killed process left behind.
      if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) return fail("staging the update: " + os_error_text(errno));
      fd_ = std::move(*fd);
      return {};
    }
    return fail("staging the update: no free name for a temporary");
  }

  int fd() const { return fd_.get(); }

  // Synced, then renamed over `target_name` (whatever stands there is replaced, never opened); the
  // folder is synced after.
  Status commit(const std::string& target_name) {
    if (::fsync(fd_.get()) != 0) return fail("staging the update: " + os_error_text(errno));
    if (::renameat(dir_, name_.c_str(), dir_, target_name.c_str()) != 0) {
      return fail("staging the update: " + os_error_text(errno));
    }
    name_.clear();
    fd_.reset();
    (void)::fsync(dir_);
    return {};
  }

 private:
  int dir_ = -1;
  std::string name_;
  UniqueFd fd_;
};

// Whether `name` is one of StagingFile's temporaries: ".quarnhaven-{version}.update.XXXXXX".
bool is_staging_temporary(std::string_view name) {
  constexpr std::string_view kStart = ".quarnhaven-", kEnd = ".update.";
  return name.starts_with(kStart) && name.size() > kStart.size() + kEnd.size() + 6 &&
         name.substr(name.size() - 6 - kEnd.size(), kEnd.size()) == kEnd;
}

// Removes the temporaries of downloads whose process died before it could (nobody holds their lock):
// only regular files of this user under a temporary's name. A temporary another download is still
// writing stays.
std::size_t remove_abandoned_temporaries(int dir_fd) {
  std::size_t removed = 0;
  for (const auto& name : names_in_folder(dir_fd)) {
    if (!is_staging_temporary(name)) continue;
    auto fd = open_own_file_at(dir_fd, name, O_RDONLY);
    struct stat info {};
    if (!fd || ::fstat(fd->get(), &info) != 0 || info.st_uid != ::geteuid()) continue;
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0 && ::unlinkat(dir_fd, name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

// A read-only mapping of a whole open file; an empty file maps to no bytes.
class MappedFile {
 public:
  static Result<MappedFile> open(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return fail("staging the update: " + os_error_text(errno));
    MappedFile file;
    file.size_ = static_cast<std::size_t>(info.st_size);
    if (file.size_ == 0) return file;
    void* at = ::mmap(nullptr, file.size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (at == MAP_FAILED) return fail("staging the update: " + os_error_text(errno));
    file.data_ = static_cast<const std::uint8_t*>(at);
    return file;
  }
  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  }

  std::span<const std::uint8_t> bytes() const { return data_ ? std::span(data_, size_) : std::span<const std::uint8_t>(); }

 private:
  MappedFile() = default;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

Status https_fetch(const UpdaterConfig& config, const std::string& url, std::size_t limit,
                   const std::function<Status(std::string_view)>& piece) {
  if (!url.starts_with("https://")) return fail("refusing " + url + ": only https is used");
  const Curl& api = curl_api();
  if (!api.error.empty()) return fail(api.error);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(api.easy_init(), api.easy_cleanup);
  if (!curl) return fail("cannot start a transfer");
  Sink sink;
  sink.piece = &piece;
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
  // Error statuses end the transfer before their body reaches the sink.
  api.easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  // A length announced over the limit is refused before any of the body arrives.
  api.easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  if (config.ca_file) api.easy_setopt(c, CURLOPT_CAINFO, config.ca_file->c_str());
  api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(config.timeout.count()));
  api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.timeout.count()));
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  CURLcode code = api.easy_perform(c);
  if (sink.over || code == CURLE_FILESIZE_EXCEEDED) {
    return fail("fetching " + url + ": more than " + std::to_string(limit) + " bytes");
  }
  if (!sink.refused) return sink.refused;
  long status = 0;
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (code == CURLE_HTTP_RETURNED_ERROR) return fail("fetching " + url + ": status " + std::to_string(status));
  if (code != CURLE_OK) {
    return fail("fetching " + url + ": " + (error[0] ? std::string(error) : api.easy_strerror(code)));
  }
  if (status != 200) return fail("fetching " + url + ": status " + std::to_string(status));
  return {};
}

Result<std::string> https_get(const UpdaterConfig& config, const std::string& url, std::size_t limit) {
  std::string body;
  QUARN_TRY_STATUS(https_fetch(config, url, limit, [&body](std::string_view piece) -> Status {
    body.append(piece);
    return {};
  }));
  return body;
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
  // A signature that cannot be ours is refused before anything is fetched.
  QUARN_TRY(auto verifier, MinisignVerifier::start(key, release.signature));
  if (config.staging_dir.empty()) return fail("staging the update: there is no app data folder");
  QUARN_TRY(auto dir, open_staging_dir(config.staging_dir, OwnDir::kCreate));
  const std::string target_name = staged_name(release.version);

  // The release goes to a private temporary beside the staged name as it arrives, hashed on the way,
  // so that not even a large one is ever held in memory whole. Only a verified one is renamed into
  // place; on every other way out the temporary goes.
  (void)remove_abandoned_temporaries(dir.get());
  StagingFile temp;
  QUARN_TRY_STATUS(temp.create(dir.get(), target_name));
  QUARN_TRY_STATUS(https_fetch(config, release.url, config.max_download, [&](std::string_view piece) -> Status {
    verifier.update(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
    if (Status written = write_all_fd(temp.fd(), piece); !written) {
      return fail("staging the update: " + written.error());
    }
    return {};
  }));
  if (verifier.prehashed()) {
    QUARN_TRY_STATUS(verifier.finish());
  } else {
    // The legacy kind signs the data itself: check it through a read-only mapping of what was written.
    QUARN_TRY(auto mapped, MappedFile::open(temp.fd()));
    QUARN_TRY_STATUS(verifier.finish(mapped.bytes()));
  }
  QUARN_TRY_STATUS(temp.commit(target_name));
  return config.staging_dir / target_name;
}

std::size_t remove_abandoned_update_temporaries(const std::filesystem::path& staging_dir) {
  if (staging_dir.empty()) return 0;
  auto dir = open_staging_dir(staging_dir, OwnDir::kIfExists);
  if (!dir || !*dir) return 0;
  return remove_abandoned_temporaries(dir->get());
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
