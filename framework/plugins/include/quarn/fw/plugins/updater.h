#pragma once
// The updater: the release description is fetched over TLS from the configured endpoints in order; a
// version that is not newer than the running one is ignored; the release file is downloaded and its
// minisign signature checked against the configured key before it is kept. The release streams to a
// file while it is hashed; it is never held in memory whole. Installing on Linux
// replaces nothing: the verified file is staged and its path reported.
//
// The release description: {"version": "2.0.0", "notes": "...", "pub_date": "...",
//   "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 of the .minisig file>"}}}
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/base/result.h"
#include "quarn/fw/app.h"

namespace quarn::fw::plugins {

inline constexpr std::string_view kUpdaterPluginName = "updater";
inline constexpr std::string_view kUpdaterPlatform = "linux-x86_64";
// The staging folder's name in the app data folder.
inline constexpr const char* kUpdatesFolderName = "updates";

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // https URLs, tried in order
  std::string pubkey;                  // base64 of the minisign public key file
  std::string current_version;
  std::filesystem::path staging_dir;
  std::optional<std::filesystem::path> ca_file;  // none: the system's certificate authorities
  std::chrono::milliseconds timeout = std::chrono::seconds(30);  // per request, as a whole
  std::size_t max_description = 1 << 20;
  std::size_t max_download = std::size_t{512} << 20;
};

struct Release {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // the .minisig file's text
};

// An https GET whose body goes to `piece` as it arrives; an error `piece` answers ends the transfer
// and is the result. Fails as https_get does.
Status https_fetch(const UpdaterConfig& config, const std::string& url, std::size_t limit,
                   const std::function<Status(std::string_view)>& piece);

// The body of an https GET; fails on any other scheme, a status other than 200, a body over `limit`,
// a cut-short transfer or the time-out.
Result<std::string> https_get(const UpdaterConfig& config, const std::string& url, std::size_t limit);

// The first description that an endpoint serves; none when its version is not newer than ours.
Result<std::optional<Release>> check_for_update(const UpdaterConfig& config);

// Downloads the release into a temporary (mode 0600) in the staging folder, checks its signature and
// renames it to the staged name (whatever stood at the name is replaced, never opened or followed);
// returns the staged file. The staging folder and the folder above it (the app data folder) must be
// this user's own, reached as open_own_dir reaches them (a link only when the user's own, to a folder
// of the user's own): another user's folder or link answers "staging the update: folder <path> not
// owned by this user" and anything else that is no folder "staging the update: <path> is not a
// folder", before anything is fetched; ours with group or other bits is tightened to 0700. On any failure the temporary is removed
// and an earlier staged file is left as it was.
Result<std::filesystem::path> download_and_stage(const UpdaterConfig& config, const Release& release);

// At start, before any download: removes the temporaries that downloads of a killed run left in the
// staging folder (regular files of this user named as the temporaries are, that no running download
// holds). Nothing is touched when the folder is missing or is not this user's own. Answers how many
// went.
std::size_t remove_abandoned_update_temporaries(const std::filesystem::path& staging_dir);

// `check` answers null or {"version", "currentVersion", "date", "body"}; `download_and_install`
// answers {"staged": path} or null when there is nothing newer. Both run on the blocking pool.
// `config` gives the settings at call time (filled once the configuration is built).
Plugin updater_plugin(std::function<std::optional<UpdaterConfig>()> config);

}  // namespace quarn::fw::plugins
