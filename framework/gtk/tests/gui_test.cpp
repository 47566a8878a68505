// Real WebKitGTK windows under Xvfb: a tiny front end served by the backend calls commands through
// the page bridge and reports what it saw back through a command.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "quarn/base/crypto.h"
#include "quarn/base/json.h"
#include "quarn/fw/acl.h"
#include "quarn/fw/builder.h"
#include "quarn/fw/gtk/gtk_backend.h"
#include "quarn/fw/window.h"
#include "quarn/manifest/asset_provider.h"

namespace quarn::fw::gtk {
namespace {

using namespace std::chrono_literals;

// FixtureFrontEnd puts this text between the script tags unchanged and csp_hash hashes the same
// constant. A CSP hash covers the exact text of the element, so even one added space on the page
// would stop the script from running.
constexpr std::string_view kAllowedInline = "window.allowedRan = true;";
constexpr std::string_view kBlockedInline = "window.blockedRan = true;";
// Served for each page through global_script_hashes. PageLoadsWithItsPolicy looks for it in
// script-src just before the page's own hash.
constexpr std::string_view kGlobalHash = "'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='";

// Builds a CSP source expression: the raw digest bytes in base64, not hex, with the single quotes
// that belong to the expression itself. A 32-byte digest gives 44 base64 characters.
std::string csp_hash(std::string_view script) {
  auto digest = sha256(script);
  return "'sha256-" + base64_encode(std::span<const std::uint8_t>(digest.data(), digest.size())) + "'";
}

// The front end of the tests: one page with an allowed and a refused inline script, and a script
// file that reports the page ready once both had their chance.
class FixtureFrontEnd : public manifest::FrontEndAssets {
 public:
  // Fills files_ first, then the hashes, then the views into them. The keys are absolute paths,
  // which is how file() and page_script_hashes() are asked for them.
  FixtureFrontEnd() {
    // The order of the three scripts matters. The parser runs them in document order, so by the
    // time /app.js reads the two flags, both inline scripts have either run or been refused.
    files_["/mail/index.html"] = "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><script>" +
                                 std::string(kAllowedInline) + "</script><script>" + std::string(kBlockedInline) +
                                 "</script><script src=\"/app.js\"></script></body></html>";
    // Two fetches of the page itself show the policy header as served, with a nonce per response.
    files_["/app.js"] =
        "Promise.all([fetch(location.href), fetch(location.href)]).then((rs) => window.__QUARN__.invoke('report', "
        "{kind: 'ready', allowed: window.allowedRan === true, blocked: window.blockedRan === true, "
        "policies: rs.map((r) => r.headers.get('Content-Security-Policy'))}));";
    files_["/404.html"] = "<!doctype html><p>missing</p>";
    // The strings must all be in place before a view of them is taken, and page_hashes_ must not
    // change afterwards: page_views_ points into its elements. Only element 1, the hash of the
    // allowed script, is offered as the page's own; the global hash goes out through its own
    // method.
    page_hashes_ = {global_hash_, csp_hash(kAllowedInline)};
    page_views_ = {page_hashes_[1]};
  }
  // An exact match on the map's key, giving a copy of the bytes, or nullopt for an unknown path.
  // Turning the window's address mail/ into /mail/index.html is therefore up to the caller.
  std::optional<Bytes> file(std::string_view path) const override {
    auto it = files_.find(std::string(path));
    if (it == files_.end()) return std::nullopt;
    return Bytes(it->second.begin(), it->second.end());
  }
  std::vector<std::string> paths() const override {
    std::vector<std::string> out;
    for (const auto& [path, body] : files_) out.push_back(path);
    return out;
  }
  // A span of length one over a member, so the result is valid only as long as this object lives.
  std::span<const std::string_view> global_script_hashes() const override { return {&global_view_, 1}; }
  // Any other path gets an empty span, so the hash of the allowed inline script counts for the
  // mail page alone.
  std::span<const std::string_view> page_script_hashes(std::string_view path) const override {
    if (path != "/mail/index.html") return {};
    return page_views_;
  }

 private:
  std::map<std::string, std::string> files_;
  std::string global_hash_{kGlobalHash};
  // Looks at the constant rather than at global_hash_, so it does not depend on that member's
  // storage.
  std::string_view global_view_{kGlobalHash};
  std::vector<std::string> page_hashes_;
  std::vector<std::string_view> page_views_;
};

// One call as it was seen: what was asked, from which window, and whether it counted as local.
// RecordingCheck keeps these for each question put to it, and GuiTest::handle keeps them for the
// echo calls that really ran, so a test can compare the two.
struct AccessRecord {
  std::string command;
  std::string window;
  bool local = false;
};

// Admits local calls only and remembers every question, so a test can see what reached the check.
class RecordingCheck : public AccessCheck {
 public:
  // The question is recorded before the decision, so a refused call leaves a record too;
  // CallFromAnotherOriginIsRefused depends on that to tell a refusal made here from a call that
  // never arrived.
  Status check(std::string_view command, std::string_view window_label, bool local) const override {
    std::lock_guard lock(mu_);
    records_.push_back({std::string(command), std::string(window_label), local});
    if (!local) return fail(acl_refusal_text(command));
    return {};
  }
  // Returns a copy made under the lock, so the caller can walk the records while further checks
  // add to the originals.
  std::vector<AccessRecord> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  // Mutable because check() is const in the interface, yet has to lock and append.
  mutable std::mutex mu_;
  mutable std::vector<AccessRecord> records_;
};

// Each test gets a new fixture, and with it a new app, backend and window. The page runs only
// while the main loop turns, so tests follow one pattern: start something, pump the loop until a
// condition holds, then read what handle() or the callbacks stored in the members below.
class GuiTest : public ::testing::Test {
 protected:
  // Builds from the inside out: assets, context, builder, app and backend, then the window whose
  // page must report ready. A failed ASSERT leaves SetUp early and skips the test body, but
  // TearDown still runs, so it has to cope with members that were never filled.
  void SetUp() override {
    auto assets = std::make_unique<FixtureFrontEnd>();
    auto context = manifest::build_app_context(std::move(assets));
    ASSERT_TRUE(context) << context.error();
    context_ = std::make_shared<const manifest::AppContext>(std::move(*context));

    Builder builder;
    builder.access_check(check_);
    // This lambda and the two below capture the fixture by pointer, so it must outlive the calls
    // the app and the backend make to them.
    builder.invoke_handler([this](const Invoke& call) { return handle(call); });
    builder.on_window_event([this](const Window& window, WindowEvent& event) {
      // Other kinds of event are left out on purpose: the close test counts and indexes
      // window_events_, and a resize or focus event in between would shift its entries.
      if (event.kind == WindowEvent::Kind::kCloseRequested || event.kind == WindowEvent::Kind::kDestroyed) {
        window_events_.emplace_back(window.label(), event.kind);
      }
      // The request is recorded above even when it is prevented here, which lets a test see a
      // close that was asked for but did not happen.
      if (event.kind == WindowEvent::Kind::kCloseRequested && keep_open_) event.prevent_close();
    });
    GtkBackendOptions options;
    options.assets = std::make_shared<manifest::ContextAssets>(context_);
    options.ephemeral = true;
    auto built = build(builder, std::move(options));
    ASSERT_TRUE(built) << built.error();
    app_.emplace(built->app);
    backend_ = built->backend;

    auto window = app_->window_builder("main", "mail/")
                      .title("test")
                      .inner_size(640, 480)
                      .on_navigation([this](const std::string& url) {
                        // Recorded before the answer is given, so a refused address appears in the
                        // list as well. Returning false refuses the navigation; that happens for
                        // addresses containing /blocked/.
                        navigations_.push_back(url);
                        return url.find("/blocked/") == std::string::npos;
                      })
                      .build();
    ASSERT_TRUE(window) << window.error();
    // From here on reports_ holds the main page's ready report. Tests that wait for
    // reports_.size() >= 2 count on this one being the first.
    ASSERT_TRUE(wait_for_report("ready")) << "the page never reported ready";
  }

  // app_ is empty when SetUp failed before building it or when the test already called
  // tear_down_app, and the window may have been closed by the test. Each case is checked, and
  // resetting an empty backend_ does nothing.
  void TearDown() override {
    if (app_) {
      if (auto window = app_->window_by_label("main")) (void)window->destroy();
    }
    backend_.reset();
  }

  // Returns true for each command it takes, also when the answer is a rejection; false means the
  // name is not one of its own. A taken call is answered before the return, except for hold, which
  // keeps the responder instead. Reading the body with std::get<Json> throws if the page sent
  // bytes.
  bool handle(const Invoke& call) {
    const std::string& command = call.command();
    if (command == "report") {
      // The page's way to talk to the test: the whole argument object is stored, and find_report
      // later picks it by its kind field.
      reports_.push_back(std::get<Json>(call.body()));
      call.responder().resolve_json("null");
      return true;
    }
    if (command == "echo") {
      // Noted only when the command really runs, so an empty echo_calls_ shows that a refused call
      // did not get this far.
      echo_calls_.push_back({command, call.window_label(), call.local()});
      call.responder().resolve(std::get<Json>(call.body()));
      return true;
    }
    if (command == "fails") {
      call.responder().reject("it went wrong: \"quoted\"");
      return true;
    }
    if (command == "echo_bytes") {
      if (!call.has_bytes_body()) {
        call.responder().reject("expected bytes");
        return true;
      }
      Bytes taken = call.take_bytes();
      // Taking leaves empty bytes behind, never a JSON body.
      if (!call.has_bytes_body() || !std::get<Bytes>(call.body()).empty()) taken_bodies_left_empty_ = false;
      // Asked for in lower case while the page sends X-Export-Id, so the test also covers lookup
      // regardless of letter case. A missing header is stored as an empty string, which keeps the
      // list in step with received_bytes_.
      received_headers_.push_back(call.header("x-export-id").value_or(""));
      // Must be built before the next line moves taken away. Sending the bytes back reversed makes
      // the answer differ from the request, so the page can tell a real answer from its own body
      // handed back.
      Bytes reversed(taken.rbegin(), taken.rend());
      received_bytes_.push_back(std::move(taken));
      call.responder().resolve_bytes(std::move(reversed));
      return true;
    }
    if (command == "hold") {
      // Stores a copy of the responder and leaves the call open; AnswersKeptPastTeardownAreDropped
      // answers it after the backend is gone.
      held_.push_back(call.responder());
      return true;
    }
    if (command == "subscribe") {
      // Looks up the channel the page passed as its onMessage argument. A missing or malformed one
      // becomes a rejection with the error's text. On success both messages are sent before the
      // command's own answer, n = 1 first.
      auto channel = channel_arg(call, "onMessage");
      if (!channel) {
        call.responder().reject(channel.error());
        return true;
      }
      (void)send_json_to_channel(*channel, Json{{"n", 1}});
      (void)send_json_to_channel(*channel, Json{{"n", 2}});
      call.responder().resolve_json("null");
      return true;
    }
    return false;
  }

  // Gives a copy of the first report of that kind in order of arrival. A later report of the same
  // kind stays hidden behind it until reports_ is cleared, as the reload test does.
  std::optional<Json> find_report(std::string_view kind) const {
    for (const auto& report : reports_) {
      if (report.is_object() && report.value("kind", "") == kind) return report;
    }
    return std::nullopt;
  }

  // Pumps the main loop while it waits, since the page can neither run nor call report unless the
  // loop turns. The callers treat false as a timeout.
  bool wait_for_report(std::string_view kind) {
    return backend_->pump_until([&] { return find_report(kind).has_value(); }, 60s);
  }

  // The asserts end only this helper, not the test that called it; the test goes on and then fails
  // at its next wait. What a script did is learned from the report it sends, not from eval.
  void run_in_page(const std::string& script) {
    auto window = app_->window_by_label("main");
    ASSERT_TRUE(window);
    ASSERT_TRUE(window->eval(script));
  }

  // A command as the main window's page sends it; the answer as the page gets it.
  InvokeResponse command(const std::string& name, Json args) {
    // Puts together by hand what the bridge would send, including the app's invoke key and the
    // label of the window, so a test can run a framework command without going through JavaScript.
    IpcRequest request;
    request.command = name;
    request.window_label = "main";
    request.invoke_key = app_->invoke_key();
    request.body = std::move(args);
    std::optional<InvokeResponse> answer;
    app_->dispatch(std::move(request), [&](InvokeResponse r) { answer = std::move(r); });
    // The callback may run inside dispatch or on a later turn of the loop, so the loop is pumped
    // only when no answer has come yet. After 20 seconds without one, the caller gets an error
    // response reading "no answer".
    if (!answer) backend_->pump_until([&] { return answer.has_value(); }, 20s);
    return answer.value_or(InvokeResponse::error("no answer"));
  }
  // For commands that must answer with JSON. Any other kind of answer is recorded as a failure
  // with the command's name and text, and the caller carries on with a null value.
  Json command_json(const std::string& name, Json args) {
    InvokeResponse answer = command(name, std::move(args));
    EXPECT_EQ(answer.kind, InvokeResponse::Kind::kJson) << name << ": " << answer.text;
    return answer.kind == InvokeResponse::Kind::kJson ? Json::parse(answer.text) : Json();
  }

  // A window's page downloads "hello" as `name`; the window's handler sends it to `chosen` once
  // `at_start` agrees. Answers the finished events; none when the download never finished.
  std::vector<DownloadEvent> download_as(const std::string& name, const std::filesystem::path& chosen,
                                         const std::function<bool()>& at_start) {
    // Declared before the window because the handler below writes to it by reference.
    std::vector<DownloadEvent> finished;
    auto window = app_->window_builder("dl", "mail/")
                      .title("downloads")
                      .inner_size(320, 240)
                      .on_download([&](DownloadEvent& event) {
                        // The handler is called for the start and for the end of a download. At
                        // the end the event is copied, with its success flag and destination,
                        // since the reference belongs to the caller.
                        if (event.kind == DownloadEvent::Kind::kFinished) {
                          finished.push_back(event);
                          return true;
                        }
                        // The destination is set before at_start runs, so a test can change the
                        // folder after the name was chosen but before the download is allowed to
                        // go on.
                        event.destination = chosen;
                        return at_start();
                      })
                      .build();
    EXPECT_TRUE(window) << window.error();
    if (!window) return finished;
    // The main window's page reported once during SetUp, so the second report is the one from this
    // window. The link is clicked only after that, when the document has a body to append it to.
    EXPECT_TRUE(backend_->pump_until([&] { return reports_.size() >= 2; }, 60s)) << "the page never reported ready";
    // name goes into a single-quoted JavaScript string as it is, so it must not contain a quote or
    // a backslash.
    EXPECT_TRUE(window->eval(
        "const a = document.createElement('a'); a.href = 'data:application/octet-stream;base64,aGVsbG8=';"
        "a.download = '" + name + "'; document.body.appendChild(a); a.click();"));
    EXPECT_TRUE(backend_->pump_until([&] { return !finished.empty(); }, 60s)) << "no download finished";
    (void)window->destroy();
    // The window is destroyed before this return because its handler refers to finished, chosen
    // and at_start, which do not live beyond the call.
    return finished;
  }

  std::shared_ptr<RecordingCheck> check_ = std::make_shared<RecordingCheck>();
  std::shared_ptr<const manifest::AppContext> context_;
  // Optional so that a test can end the app before the fixture goes; tear_down_app empties it.
  std::optional<App> app_;
  // Tests that check for a clean end need this to be the last owner once app_ is gone, so no other
  // strong reference may be kept.
  std::shared_ptr<GtkBackend> backend_;
  std::vector<Json> reports_;
  std::vector<AccessRecord> echo_calls_;
  std::vector<Bytes> received_bytes_;
  std::vector<std::string> received_headers_;
  // Goes to false on the first violation and is never set back, so one check at the end covers all
  // calls.
  bool taken_bodies_left_empty_ = true;
  std::vector<std::pair<std::string, WindowEvent::Kind>> window_events_;
  // True by default, so a close request is prevented unless the test says otherwise.
  bool keep_open_ = true;
  std::vector<std::string> navigations_;
  std::vector<Responder> held_;
};

// Lets go of the app and the backend as a program does at its end; true when the backend is gone.
bool tear_down_app(std::optional<App>& app, std::shared_ptr<GtkBackend>& backend) {
  // A weak pointer does not keep the backend alive, so it reports expired only if the app and the
  // caller's pointer were the last owners. Both are passed by reference so that the fixture's own
  // members are emptied; resetting copies would leave the backend alive.
  std::weak_ptr<GtkBackend> weak = backend;
  if (auto window = app->window_by_label("main")) (void)window->destroy();
  app.reset();
  backend.reset();
  return weak.expired();
}

// Runs what is still queued in the default main context once there is no backend left to pump.
// FALSE keeps each turn from blocking, the loop stops when nothing was dispatched, and the limit
// of 100 turns ends it even if a source keeps firing.
void run_pending_sources() {
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

// Asks GTK itself instead of the backend's count, so a dialog the backend has forgotten but that
// is still on screen is found. The list belongs to the caller, the windows in it do not, hence
// g_list_free without unreferencing them.
int visible_file_choosers() {
  int count = 0;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* t = toplevels; t; t = t->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data))) ++count;
  }
  g_list_free(toplevels);
  return count;
}

TEST_F(GuiTest, PageLoadsWithItsPolicy) {
  WebKitWebResource* resource = webkit_web_view_get_main_resource(backend_->web_view("main"));
  ASSERT_NE(resource, nullptr);
  WebKitURIResponse* response = webkit_web_resource_get_response(resource);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(webkit_uri_response_get_status_code(response), 200u);
  EXPECT_STREQ(webkit_uri_response_get_mime_type(response), "text/html");

  auto ready = find_report("ready");
  ASSERT_TRUE(ready);
  const Json& policies = ready->at("policies");
  ASSERT_EQ(policies.size(), 2u);
  // A header that was not served arrives as null from the page, so the type is checked before the
  // text is taken.
  ASSERT_TRUE(policies[0].is_string()) << ready->dump();
  std::string policy = policies[0].get<std::string>();
  // The text ends at 'nonce- because the value behind it changes with each response. What is fixed
  // is the order: the sources the policy already had, the global hash, the page's hash, then the
  // nonce.
  std::string script_src = "script-src 'self' 'wasm-unsafe-eval' " + std::string(kGlobalHash) + " " +
                           csp_hash(kAllowedInline) + " 'nonce-";
  EXPECT_NE(policy.find(script_src), std::string::npos) << policy;
  // The semicolon right after 'unsafe-inline' is part of the check. Browsers ignore
  // 'unsafe-inline' in a directive that also has a nonce or a hash, so adding either here would
  // switch off the inline styles it allows.
  EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline';"), std::string::npos) << "style-src stays as held: " << policy;
  EXPECT_NE(policies[0], policies[1]) << "each response carries a fresh nonce";

  // The policy is in force: the hashed inline script ran, the other one did not.
  EXPECT_EQ(ready->at("allowed"), true);
  EXPECT_EQ(ready->at("blocked"), false);
}

TEST_F(GuiTest, PageCallsCommandsAndGetsTheirAnswers) {
  run_in_page(R"(
    (async () => {
      const out = {kind: 'calls'};
      out.echo = await window.__QUARN__.invoke('echo', {n: 1.5, s: 'é', list: [1, 2]});
      // A caller's headers never replace the call's own, whatever their letter case.
      const own = {headers: {'content-type': 'application/octet-stream', 'QUARN-INVOKE-KEY': 'forged', 'quarn-callback': 'x'}};
      try { out.own = await window.__QUARN__.invoke('echo', {m: 2}, own); } catch (e) { out.own = String(e); }
      try { await window.__QUARN__.invoke('fails'); out.fails = 'resolved'; } catch (e) { out.fails = e; }
      try { await window.__QUARN__.invoke('plugin:nope|x'); out.missing = 'resolved'; } catch (e) { out.missing = e; }
      await window.__QUARN__.invoke('report', out);
    })();
  )");
  ASSERT_TRUE(wait_for_report("calls"));
  auto calls = find_report("calls");
  // The extra parentheses are for the macro: the preprocessor would otherwise split the braces at
  // their commas. The values cover a fraction, a character outside ASCII and a nested list.
  EXPECT_EQ(calls->at("echo"), (Json{{"n", 1.5}, {"s", "é"}, {"list", {1, 2}}}));
  // The call carried a forged key, another content type and another callback. Getting {m: 2} back
  // as JSON shows that the call's own headers were used: the body was still read as JSON and the
  // answer still found its way to this call.
  EXPECT_EQ(calls->at("own"), (Json{{"m", 2}}));
  EXPECT_EQ(calls->at("fails"), "it went wrong: \"quoted\"");
  EXPECT_EQ(calls->at("missing"), "command plugin:nope|x not found");
  // Two of the calls in the script are echo calls, the plain one and the one with forged headers;
  // the failing and the unknown command do not add to this list.
  ASSERT_EQ(echo_calls_.size(), 2u);
  EXPECT_EQ(echo_calls_[0].window, "main");
  EXPECT_TRUE(echo_calls_[0].local);
}

TEST_F(GuiTest, CallFromAnotherOriginIsRefused) {
  // The page of another origin gets the bridge too (top frame), but its calls are not local.
  std::string html =
      "<!doctype html><script>window.__QUARN__.invoke('echo', {}).then("
      "() => { document.title = 'answered'; }, (e) => { document.title = 'refused'; });</script>";
  // The base address given here becomes the page's origin, so it counts as foreign without any
  // server behind it.
  webkit_web_view_load_html(backend_->web_view("main"), html.c_str(), "http://example.test/");
  // The page tells its outcome through the document title, because a report command from this
  // origin would be refused as well. The title is null until the page has set one.
  auto title = [&] {
    const char* t = webkit_web_view_get_title(backend_->web_view("main"));
    return std::string(t ? t : "");
  };
  // Waits for either outcome, so a call that was wrongly answered fails at once on the next line
  // instead of running into the timeout.
  ASSERT_TRUE(backend_->pump_until([&] { return title() == "refused" || title() == "answered"; }, 60s));
  EXPECT_EQ(title(), "refused");
  EXPECT_TRUE(echo_calls_.empty()) << "the command ran for a foreign page";
  bool seen = false;
  // The records cover the whole life of the app, so those of other commands are skipped; only an
  // echo call can come from the foreign page.
  for (const auto& record : check_->records()) {
    if (record.command != "echo") continue;
    seen = true;
    EXPECT_FALSE(record.local);
    EXPECT_EQ(record.window, "main");
  }
  EXPECT_TRUE(seen) << "the call never reached the access check";
}

// Several bodies in a row, larger then smaller: what one call read must never show in the next, and an
// empty body is an empty answer.
TEST_F(GuiTest, RawBytesRoundTrip) {
  run_in_page(R"(
    (async () => {
      const results = [];
      for (const [size, step] of [[300000, 7], [70000, 3], [1, 5], [0, 1]]) {
        const sent = new Uint8Array(size);
        for (let i = 0; i < sent.length; i++) sent[i] = (i * step) % 256;
        let got;
        try {
          got = await window.__QUARN__.invoke('echo_bytes', sent, {headers: {'X-Export-Id': String(size)}});
        } catch (e) {
          await window.__QUARN__.invoke('report', {kind: 'bytes', error: String(e)});
          return;
        }
        let same = got instanceof Uint8Array && got.length === sent.length;
        for (let i = 0; same && i < sent.length; i++) same = got[i] === sent[sent.length - 1 - i];
        results.push({same, length: got.length});
      }
      await window.__QUARN__.invoke('report', {kind: 'bytes', results});
    })();
  )");
  // The script sends this report on both paths: with the results, or with an error as soon as one
  // call throws. The test therefore does not have to wait for the timeout to learn of a failure.
  ASSERT_TRUE(wait_for_report("bytes"));
  auto report = find_report("bytes");
  ASSERT_FALSE(report->contains("error")) << report->dump();
  struct Case {
    size_t size;
    size_t step;
  };
  // Must match the list in the script above, in values and in order. The page awaits each call
  // before it sends the next, so index c means the same call in the results, in received_bytes_
  // and in received_headers_.
  const Case cases[] = {{300000, 7}, {70000, 3}, {1, 5}, {0, 1}};
  ASSERT_EQ(report->at("results").size(), std::size(cases));
  ASSERT_EQ(received_bytes_.size(), std::size(cases));
  for (size_t c = 0; c < std::size(cases); ++c) {
    const auto& result = report->at("results").at(c);
    EXPECT_EQ(result.at("same"), true) << "call " << c;
    EXPECT_EQ(result.at("length"), cases[c].size) << "call " << c;
    const Bytes& received = received_bytes_[c];
    ASSERT_EQ(received.size(), cases[c].size) << "call " << c;
    for (size_t i = 0; i < received.size(); ++i) {
      // The same formula the page used to fill the array. For the first case byte 36 is 252 and
      // byte 37 is 259 % 256 = 3. The page checked the reversed answer, this checks what arrived,
      // so a fault in one direction cannot hide behind the other.
      ASSERT_EQ(received[i], static_cast<std::uint8_t>((i * cases[c].step) % 256)) << "call " << c << " at " << i;
    }
    EXPECT_EQ(received_headers_[c], std::to_string(cases[c].size));
  }
  EXPECT_TRUE(taken_bodies_left_empty_);
}

TEST_F(GuiTest, EventReachesPageListener) {
  run_in_page(R"(
    window.__QUARN__.event.listen('ping', (e) => {
      window.__QUARN__.invoke('report', {kind: 'event', event: e.event, payload: e.payload});
    }).then(() => window.__QUARN__.invoke('report', {kind: 'listening'}));
  )");
  // The page reports this only after its listen call has resolved; an event emitted earlier could
  // find no listener and be lost.
  ASSERT_TRUE(wait_for_report("listening"));
  // The text holds a closing script tag, both kinds of quote and U+2028, which JavaScript treats
  // as a line terminator. If the payload were pasted unescaped into script source, one of these
  // could end the string or the script early; it has to arrive as plain data.
  ASSERT_TRUE(app_->emit("ping", Json{{"text", "</script>\u2028'\""}, {"n", 7}}));
  ASSERT_TRUE(wait_for_report("event"));
  auto report = find_report("event");
  EXPECT_EQ(report->at("event"), "ping");
  EXPECT_EQ(report->at("payload"), (Json{{"text", "</script>\u2028'\""}, {"n", 7}}));
}

// A page that listens past its window's bound hears the refusal as the listen's error, and a listener
// it stops makes room for one more.
TEST_F(GuiTest, ListenBeyondTheWindowsBoundIsRefused) {
  run_in_page(R"(
    (async () => {
      const q = window.__QUARN__;
      let heard = 0;
      const count = () => { if (++heard === 10000) q.invoke('report', {kind: 'heard'}); };
      const stops = await Promise.all(Array.from({length: 10000}, () => q.event.listen('bulk', count)));
      let refusal = null;
      try { await q.event.listen('bulk', count); }
      catch (e) { refusal = e; }
      await stops[0]();
      await q.event.listen('bulk', count);
      let full = null;
      try { await q.event.listen('other', count); } catch (e) { full = e; }
      q.invoke('report', {kind: 'listening', refusal, full});
    })().catch((e) => window.__QUARN__.invoke('report', {kind: 'listening', error: String(e)}));
  )");
  ASSERT_TRUE(wait_for_report("listening"));
  auto report = find_report("listening");
  ASSERT_FALSE(report->contains("error")) << report->dump();
  // The first refusal comes with 10000 listeners on bulk. After one was stopped and one added the
  // count is 10000 again, and the second refusal is for the event other, which shows that the
  // bound is for the window as a whole and not for each event name.
  EXPECT_EQ(report->at("refusal"), "too many event listeners in this window (10000)");
  EXPECT_EQ(report->at("full"), "too many event listeners in this window (10000)");
  // Each of the 10000 remaining listeners calls the same counter once, so the report is sent
  // exactly when it reaches 10000. A stopped listener that still counted as registered, or a lost
  // one, would keep it below that.
  ASSERT_TRUE(app_->emit("bulk", nullptr));
  ASSERT_TRUE(wait_for_report("heard"));
}

// A reload ends the old page's app listeners: the new page cannot find them (it could remove one of
// the same channel id while it stayed), and they no longer count against the window's bound.
TEST_F(GuiTest, AReloadEndsThePagesAppListeners) {
  run_in_page(R"(
    (async () => {
      const q = window.__QUARN__;
      const channel = new q.Channel(() => {});
      await q.invoke('plugin:app|register_listener', {event: 'back-button', handler: channel});
      q.invoke('report', {kind: 'registered', id: channel.id});
    })().catch((e) => window.__QUARN__.invoke('report', {kind: 'registered', error: String(e)}));
  )");
  ASSERT_TRUE(wait_for_report("registered"));
  const Json registered = find_report("registered").value_or(Json());
  ASSERT_TRUE(registered.contains("id")) << registered.dump();

  // Without this the next wait would be satisfied by the ready report of the first load, and the
  // script after it could run in the page that is about to go.
  reports_.clear();
  run_in_page("location.reload();");
  ASSERT_TRUE(wait_for_report("ready")) << "the page never reported ready after its reload";
  // The id the old page got is written into the new page's script as a JSON number, so the new
  // page asks for exactly the listener that was registered before the reload.
  run_in_page(R"(
    window.__QUARN__.invoke('plugin:app|remove_listener', {event: 'back-button', channelId: )" +
              registered.at("id").dump() + R"(})
      .then(() => window.__QUARN__.invoke('report', {kind: 'removed', answer: 'removed'}),
            (e) => window.__QUARN__.invoke('report', {kind: 'removed', answer: e}));
  )");
  ASSERT_TRUE(wait_for_report("removed"));
  // A removal that succeeded would report 'removed'. The refusal text expected here shows that the
  // listener was already gone when the new page asked for it.
  EXPECT_EQ(find_report("removed").value_or(Json()).value("answer", ""),
            "no listener " + registered.at("id").dump() + " for event back-button");
}

TEST_F(GuiTest, ChannelMessagesArriveInOrder) {
  run_in_page(R"(
    const seen = [];
    const channel = new window.__QUARN__.Channel((m) => {
      seen.push(m.n);
      if (seen.length === 2) window.__QUARN__.invoke('report', {kind: 'channel', seen});
    });
    window.__QUARN__.invoke('subscribe', {onMessage: channel});
  )");
  ASSERT_TRUE(wait_for_report("channel"));
  // Json{1, 2} is an array, so this compares the order as well as the values. The page reports
  // after the second message, whatever the two messages were.
  EXPECT_EQ(find_report("channel")->at("seen"), (Json{1, 2}));
}

TEST_F(GuiTest, CloseButtonAsksFirstAndDestroysWhenNotPrevented) {
  // Fetched once and used for both closes: the first is prevented, so the widget is still there
  // for the second. It must not be used after the destroyed event.
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(backend_->web_view("main")));
  using Kind = WindowEvent::Kind;
  // GTK delivers the close request from the main loop and not inside this call, so the loop has to
  // be pumped before an event can be seen.
  gtk_window_close(GTK_WINDOW(toplevel));
  ASSERT_TRUE(backend_->pump_until([&] { return !window_events_.empty(); }, 10s));
  EXPECT_EQ(window_events_.front(), (std::pair<std::string, Kind>{"main", Kind::kCloseRequested}));
  EXPECT_TRUE(app_->window_by_label("main")) << "a prevented close keeps the window";

  keep_open_ = false;
  gtk_window_close(GTK_WINDOW(toplevel));
  // Three in all: the prevented request from before, the second request, and the destruction that
  // follows because nothing prevented it.
  ASSERT_TRUE(backend_->pump_until([&] { return window_events_.size() >= 3; }, 10s));
  EXPECT_EQ(window_events_[1], (std::pair<std::string, Kind>{"main", Kind::kCloseRequested}));
  EXPECT_EQ(window_events_[2], (std::pair<std::string, Kind>{"main", Kind::kDestroyed}));
  EXPECT_FALSE(app_->window_by_label("main"));
  EXPECT_EQ(backend_->web_view("main"), nullptr);
}

TEST_F(GuiTest, NavigationHandlerDecides) {
  run_in_page("location.href = '/blocked/';");
  // The handler notes an address before it refuses it, so the blocked one shows up here although
  // the page never goes there. The window's own address, read next, is still that of the mail
  // page.
  ASSERT_TRUE(backend_->pump_until(
      [&] { return !navigations_.empty() && navigations_.back() == "quarn://localhost/blocked/"; }, 10s));
  EXPECT_EQ(app_->window_by_label("main")->url().value_or(""), "quarn://localhost/mail/");
  run_in_page("location.href = '/mail/?again';");
  // A second ready report means that the page was loaded again, so the address read below is the
  // one that was reached and not one still under way.
  ASSERT_TRUE(backend_->pump_until([&] { return reports_.size() >= 2; }, 60s));
  auto url = app_->window_by_label("main")->url();
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "quarn://localhost/mail/?again");
  // The very first load was put to the handler too, not only the navigations the page started
  // itself.
  EXPECT_EQ(navigations_.front(), "quarn://localhost/mail/");
}

// A download never follows a link at its destination's name, whether the link stood there when the
// handler chose the name or was put there after: the finished file replaces the link, and the link's
// target is never created. Nothing else is left in the folder.
TEST_F(GuiTest, DownloadReplacesALinkAtItsDestinationInsteadOfFollowingIt) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "quarn-download-XXXXXX").string();
  // mkdtemp replaces the X characters in the string's own buffer. The length stays the same, so
  // pattern can be used as the path of the new folder afterwards.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const fs::path chosen = dir / "got.bin";
  const fs::path elsewhere = dir / "elsewhere.bin";
  // Runs after the handler has set the destination, so the link appears between the choice of the
  // name and the end of the download. It points at a file that does not exist; writing through it
  // would create elsewhere.bin. If the link cannot be made, the handler refuses the download.
  auto finished = download_as("got.bin", chosen, [&] {
    std::error_code ec;
    fs::create_symlink(elsewhere, chosen, ec);
    return !ec;
  });
  ASSERT_FALSE(finished.empty());
  EXPECT_TRUE(finished[0].success);
  EXPECT_EQ(finished[0].destination, chosen);
  // symlink_status looks at the name itself and does not follow links. With status, a link left at
  // chosen could pass for the regular file it points to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere)));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(chosen)));
  std::string got;
  if (std::FILE* file = std::fopen(chosen.c_str(), "rb")) {
    char buffer[64];
    got.append(buffer, std::fread(buffer, 1, sizeof buffer, file));
    std::fclose(file);
  }
  EXPECT_EQ(got, "hello");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Compares the full listing of the folder, so a temporary file or folder left behind fails the
  // test, as would elsewhere.bin.
  EXPECT_EQ(names, std::vector<std::string>{"got.bin"});
  fs::remove_all(dir);
}

// A finished download that cannot be put in place (a folder holds the name) is reported failed, with
// the name it was meant for, and its private folder is gone.
TEST_F(GuiTest, ADownloadThatCannotBePutInPlaceIsReportedFailed) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "quarn-download-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const fs::path chosen = dir / "taken";
  // The folder is not empty, and a file cannot be renamed over a folder, so the last step of the
  // download has to fail. The inner folder is checked at the end to show that nothing was cleared
  // away to make room.
  fs::create_directories(chosen / "inside");
  auto finished = download_as("taken", chosen, [] { return true; });
  ASSERT_FALSE(finished.empty());
  EXPECT_FALSE(finished[0].success);
  EXPECT_EQ(finished[0].destination, chosen);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"taken"});
  EXPECT_TRUE(fs::is_directory(chosen / "inside"));
  fs::remove_all(dir);
}

TEST_F(GuiTest, MonitorsAndScale) {
  auto monitors = app_->available_monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_FALSE(monitors->empty());
  for (const auto& m : *monitors) {
    EXPECT_GT(m.size.width, 0u);
    EXPECT_GT(m.size.height, 0u);
    EXPECT_GE(m.scale_factor, 1.0);
  }
  auto primary = app_->primary_monitor();
  ASSERT_TRUE(primary);
  // Two separate questions: the line above checks that the call succeeded, this one that it found
  // a primary monitor.
  ASSERT_TRUE(*primary);
  auto window = app_->window_by_label("main");
  auto scale = window->scale_factor();
  ASSERT_TRUE(scale);
  auto inner = window->inner_size();
  ASSERT_TRUE(inner);
  // SetUp asked for 640 by 480 in logical units, while inner_size answers in physical pixels. At a
  // scale of 2 that is 1280 by 960.
  EXPECT_EQ(inner->width, static_cast<std::uint32_t>(640 * *scale));
  EXPECT_EQ(inner->height, static_cast<std::uint32_t>(480 * *scale));
}

TEST_F(GuiTest, TrayTakesMenusAndRefusesBadIcons) {
  // Four bytes for each pixel: 2 * 2 * 4 = 16, so this icon is well formed. The broken one further
  // down claims 4 by 4, which needs 64 bytes, and brings 10.
  Image icon{2, 2, std::vector<std::uint8_t>(16, 0xff)};
  TrayConfig config;
  config.id = "main";
  config.icon = icon;
  config.menu = Menu{{MenuItem::item("open", "Open"), MenuItem::separator(),
                      MenuItem::submenu("More", {MenuItem::item("quit", "Quit")})}};
  auto tray = app_->create_tray(config);
  ASSERT_TRUE(tray) << tray.error();
  EXPECT_TRUE(tray->set_title(std::string("3")));
  EXPECT_TRUE(tray->set_visible(false));
  EXPECT_TRUE(tray->set_icon(icon));
  Image broken{4, 4, std::vector<std::uint8_t>(10, 0)};
  auto refused = tray->set_icon(broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(backend_->activation_policy(), ActivationPolicy::kRegular);
  EXPECT_TRUE(app_->set_activation_policy(ActivationPolicy::kAccessory));
  EXPECT_EQ(backend_->activation_policy(), ActivationPolicy::kAccessory);
}

TEST_F(GuiTest, AnswersKeptPastTeardownAreDropped) {
  // A handler keeps its responders and answers once the backend is gone, from the main thread and
  // from another one; under the address sanitizer this shows that nothing freed is touched.
  run_in_page("window.__QUARN__.invoke('hold', {}); window.__QUARN__.invoke('hold', {});");
  // Both calls must have reached the handler before teardown, or there would be no responders to
  // answer with later.
  ASSERT_TRUE(backend_->pump_until([&] { return held_.size() == 2; }, 60s));
  // The test still holds two responders here, so this also shows that a kept responder does not
  // keep the backend alive.
  ASSERT_TRUE(tear_down_app(app_, backend_)) << "something still holds the backend";

  EXPECT_TRUE(held_[0].resolve_json("1"));
  bool answered_elsewhere = false;
  // Joined at once, so the flag is written before the next line reads it.
  std::thread([&] { answered_elsewhere = held_[1].resolve_json("2"); }).join();
  EXPECT_TRUE(answered_elsewhere);
  held_.clear();
  run_pending_sources();
}

TEST_F(GuiTest, PrintQueuedBeforeTeardownDoesNothingAfter) {
  auto window = app_->window_by_label("main");
  ASSERT_TRUE(window);
  // The print dialog opens from the main loop's next turn, which comes after the backend is gone.
  ASSERT_TRUE(window->print());
  // The local handle is let go first, so that it cannot be what keeps the backend alive in the
  // check below.
  window.reset();
  ASSERT_TRUE(tear_down_app(app_, backend_));
  run_pending_sources();
  GList* toplevels = gtk_window_list_toplevels();
  int visible = 0;
  // Counts any visible top-level window, not only print dialogs. The main window was destroyed in
  // the teardown, so the right number is zero.
  for (GList* t = toplevels; t; t = t->next) visible += gtk_widget_get_visible(GTK_WIDGET(t->data)) ? 1 : 0;
  g_list_free(toplevels);
  EXPECT_EQ(visible, 0) << "a print dialog opened for a backend that is gone";
}

TEST_F(GuiTest, SaveDialogOpenWhenTheLoopEndsAnswersCancelled) {
  // A worker waits in the blocking call while the dialog is on screen; the app then exits.
  std::promise<SaveDialogResult> promise;
  auto future = promise.get_future();
  // The blocking call needs its own thread: on the main thread it would wait for an answer that
  // only the main loop can bring. The worker gets its own copy of the app, while the promise is
  // shared by reference and so has to outlive it.
  std::thread worker([app = *app_, &promise] {
    SaveDialogOptions options;
    options.title = "Export";
    options.file_name = "notes.txt";
    promise.set_value(app.save_file_dialog_blocking(options));
  });
  ASSERT_TRUE(backend_->pump_until([&] { return backend_->open_dialog_count() == 1; }, 10s)) << "no dialog opened";
  EXPECT_EQ(visible_file_choosers(), 1);

  ASSERT_TRUE(app_->exit(0));
  // Asks the future without waiting, so the loop keeps turning between the questions. A plain
  // get() here would block the main thread.
  bool answered = backend_->pump_until(
      [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10s);
  if (!answered) {
    worker.detach();  // it would wait for good; the failure below ends the test
    FAIL() << "the waiting worker got no answer when the loop ended";
  }
  worker.join();
  SaveDialogResult result = future.get();
  // The result has two layers: the outer one says that the call did not fail, the inner one is the
  // chosen path, which is empty after a cancel.
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->has_value()) << "a dialog closed by the loop's end is a cancel";
  EXPECT_EQ(backend_->open_dialog_count(), 0u);
  run_pending_sources();
  EXPECT_EQ(visible_file_choosers(), 0) << "the native dialog outlived the loop";
}

TEST_F(GuiTest, SaveDialogAnswersExactlyOnceThroughQuitAndTeardown) {
  std::vector<SaveDialogResult> answers;
  std::vector<SaveDialogResult> late_answers;
  // Calls the backend directly, so the answer comes to a callback on this thread and no worker is
  // needed. The dialog is counted as open as soon as the call returns.
  backend_->save_dialog_impl(SaveDialogOptions{}, [&](SaveDialogResult r) { answers.push_back(std::move(r)); });
  ASSERT_EQ(backend_->open_dialog_count(), 1u);
  EXPECT_TRUE(answers.empty());

  backend_->quit_impl(0);
  // Nothing pumps the loop between quit_impl and this line, so the cancel has to be delivered
  // before quit_impl returns.
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0]);
  EXPECT_FALSE(answers[0]->has_value());

  // Once the loop is over a new dialog cannot be answered by the user: it is cancelled at once.
  backend_->save_dialog_impl(SaveDialogOptions{}, [&](SaveDialogResult r) { late_answers.push_back(std::move(r)); });
  ASSERT_EQ(late_answers.size(), 1u);
  EXPECT_TRUE(late_answers[0] && !late_answers[0]->has_value());
  EXPECT_EQ(backend_->open_dialog_count(), 0u);

  ASSERT_TRUE(tear_down_app(app_, backend_));
  run_pending_sources();
  // Teardown and the sources still queued come after both answers. A count of 2 would mean that
  // one of them had answered a dialog a second time.
  EXPECT_EQ(answers.size(), 1u);
  EXPECT_EQ(late_answers.size(), 1u);
  EXPECT_EQ(visible_file_choosers(), 0);
}

TEST_F(GuiTest, SaveDialogOpenWhenTheBackendGoesAnswersCancelled) {
  std::vector<SaveDialogResult> answers;
  backend_->save_dialog_impl(SaveDialogOptions{}, [&](SaveDialogResult r) { answers.push_back(std::move(r)); });
  ASSERT_EQ(backend_->open_dialog_count(), 1u);
  // Unlike the test before, nothing ends the loop first, so it is the end of the backend itself
  // that has to answer the dialog.
  ASSERT_TRUE(tear_down_app(app_, backend_));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0] && !answers[0]->has_value());
  run_pending_sources();
  EXPECT_EQ(answers.size(), 1u);
  EXPECT_EQ(visible_file_choosers(), 0);
}

// The page's own framework commands reach the real window: the title, size and position it sets are
// the ones it reads back (a resize lands when the window is next laid out, so the page polls).
TEST_F(GuiTest, PageSetsAndReadsTitleSizeAndPosition) {
  run_in_page(R"(
    (async () => {
      const invoke = window.__QUARN__.invoke;
      const out = {kind: 'geometry'};
      const settle = () => new Promise((done) => setTimeout(done, 50));
      await invoke('plugin:window|set_title', {value: 'Renamed'});
      out.title = await invoke('plugin:window|title');
      out.scale = await invoke('plugin:window|scale_factor');
      await invoke('plugin:window|set_size', {value: {Logical: {width: 500, height: 400}}});
      await invoke('plugin:window|set_position', {value: {Logical: {x: 30, y: 40}}});
      for (let i = 0; i < 100; ++i) {
        out.size = await invoke('plugin:window|inner_size');
        out.position = await invoke('plugin:window|outer_position');
        if (out.size.width === 500 * out.scale && out.position.x === 30 * out.scale) break;
        await settle();
      }
      try { await invoke('plugin:window|set_size', {value: {Logical: {width: -1, height: 5}}}); }
      catch (e) { out.bad = e; }
      try { await invoke('plugin:window|title', {label: 'nowhere'}); } catch (e) { out.missing = e; }
      await invoke('report', out);
    })();
  )");
  ASSERT_TRUE(wait_for_report("geometry"));
  auto report = find_report("geometry");
  EXPECT_EQ(report->at("title"), "Renamed");
  char* title = nullptr;
  // Reads the title from GTK, so the check does not rest only on what the page's command reads
  // back. g_object_get hands out a copy of the string, which is why g_free follows.
  g_object_get(gtk_widget_get_toplevel(GTK_WIDGET(backend_->web_view("main"))), "title", &title, nullptr);
  EXPECT_STREQ(title, "Renamed");
  g_free(title);
  double scale = report->at("scale").get<double>();
  // The page set logical values and reads physical ones. At a scale of 2 a size of 500 by 400
  // reads as 1000 by 800, and a position of 30, 40 as 60, 80.
  EXPECT_EQ(report->at("size"), (Json{{"width", 500 * scale}, {"height", 400 * scale}}));
  EXPECT_EQ(report->at("position"), (Json{{"x", 30 * scale}, {"y", 40 * scale}}));
  EXPECT_EQ(report->at("bad"), "a window size must be positive");
  EXPECT_EQ(report->at("missing"), "window nowhere not found");
}

// With a menu bar above it, the page's web view is shorter than its window's content area, and the
// page reads the view's own size (the menu bar is laid out when the window is next drawn: it polls).
TEST_F(GuiTest, WebviewSizeAndPositionLeaveOutTheMenuBar) {
  run_in_page(R"(
    (async () => {
      const invoke = window.__QUARN__.invoke;
      const out = {kind: 'view'};
      const settle = () => new Promise((done) => setTimeout(done, 50));
      try {
        const [menu] = await invoke('plugin:menu|new', {kind: 'Menu', options: {items: [
          {text: 'File', items: [{id: 'quit', text: 'Quit'}]}]}});
        await invoke('plugin:menu|set_as_window_menu', {rid: menu});
        for (let i = 0; i < 100; ++i) {
          out.inner = await invoke('plugin:window|inner_size');
          out.view = await invoke('plugin:webview|webview_size');
          out.at = await invoke('plugin:webview|webview_position');
          if (out.view.height < out.inner.height && out.at.y > 0) break;
          await settle();
        }
      } catch (e) { out.error = String(e); }
      await invoke('report', out);
    })();
  )");
  ASSERT_TRUE(wait_for_report("view"));
  auto report = find_report("view");
  ASSERT_FALSE(report->contains("error")) << report->dump();
  GtkWidget* view = GTK_WIDGET(backend_->web_view("main"));
  const int scale = gtk_widget_get_scale_factor(view);
  // GTK gives widget sizes in logical units and the page's command answers in physical pixels, so
  // each value is multiplied by the scale before they are compared.
  EXPECT_EQ(report->at("view"), (Json{{"width", gtk_widget_get_allocated_width(view) * scale},
                                      {"height", gtk_widget_get_allocated_height(view) * scale}}));
  EXPECT_EQ(report->at("view")["width"], report->at("inner")["width"]);
  EXPECT_LT(report->at("view")["height"].get<int>(), report->at("inner")["height"].get<int>());
  // The view sits right below the bar: where it starts and its height fill the window's height.
  int x = 0;
  int y = 0;
  // Translates the view's own corner 0, 0 into the window's coordinates, which gives its offset
  // below the menu bar.
  ASSERT_TRUE(gtk_widget_translate_coordinates(view, gtk_widget_get_toplevel(view), 0, 0, &x, &y));
  EXPECT_GT(y, 0);
  EXPECT_EQ(report->at("at"), (Json{{"x", x * scale}, {"y", y * scale}}));
  // For example, with a bar 25 pixels high at a scale of 1, the view starts at 25 and is 455 high,
  // which makes the 480 of the window.
  EXPECT_EQ(report->at("at")["y"].get<int>() + report->at("view")["height"].get<int>(),
            report->at("inner")["height"].get<int>());
}

// A context menu that the page builds pops up over it, and choosing an item reaches the page's channel.
TEST_F(GuiTest, ContextMenuChoiceReachesThePage) {
  run_in_page(R"(
    (async () => {
      const {invoke, Channel} = window.__QUARN__;
      const chosen = new Channel((id) => invoke('report', {kind: 'chosen', id}));
      const [rid] = await invoke('plugin:menu|new', {kind: 'Menu', options: {items: [
        {id: 'copy', text: 'Copy', handler: chosen}, {item: 'Separator'}, {id: 'wrap', text: 'Wrap', checked: true}]}});
      await invoke('plugin:menu|popup', {rid, kind: 'Menu', at: {Logical: {x: 20, y: 20}}});
      await invoke('report', {kind: 'popped'});
    })();
  )");
  ASSERT_TRUE(wait_for_report("popped"));
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(backend_->web_view("main")));
  // This list belongs to GTK and must not be freed, unlike the list of children taken from the
  // menu below.
  GList* menus = gtk_menu_get_for_attach_widget(toplevel);
  ASSERT_NE(menus, nullptr);
  GtkWidget* menu = GTK_WIDGET(menus->data);
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  // The separator is an item widget of its own, so there are three: Copy at index 0, the separator
  // at 1 and Wrap at 2.
  ASSERT_EQ(g_list_length(items), 3u);
  GtkWidget* copy = GTK_WIDGET(items->data);
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(copy)), "Copy");
  GtkWidget* wrap = GTK_WIDGET(g_list_nth_data(items, 2));
  ASSERT_TRUE(GTK_IS_CHECK_MENU_ITEM(wrap));
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(wrap)));
  // Stands in for the user's click. The id then goes to the channel given as the item's handler,
  // and the page passes it on as a report.
  gtk_menu_item_activate(GTK_MENU_ITEM(copy));
  g_list_free(items);
  ASSERT_TRUE(wait_for_report("chosen"));
  EXPECT_EQ(find_report("chosen")->at("id"), "copy");
}

// A page's tray takes a menu it built, and goes away when the page removes it.
TEST_F(GuiTest, PageTrayWithItsMenu) {
  run_in_page(R"(
    (async () => {
      const invoke = window.__QUARN__.invoke;
      const out = {kind: 'tray'};
      try {
        const [menu] = await invoke('plugin:menu|new', {kind: 'Menu', options: {items: [{id: 'open', text: 'Open'}]}});
        const [rid, id] = await invoke('plugin:tray|new', {options: {id: 'page', tooltip: 'Hi', menu: [menu, 'Menu']}});
        out.id = id;
        const [[item]] = await invoke('plugin:menu|items', {rid: menu, kind: 'Menu'});
        await invoke('plugin:menu|set_text', {rid: item, kind: 'MenuItem', text: 'Open now'});
        await invoke('plugin:tray|set_title', {rid, title: '2'});
        out.found = await invoke('plugin:tray|get_by_id', {id: 'page'});
        await invoke('plugin:tray|remove_by_id', {id: 'page'});
        try { await invoke('plugin:tray|set_title', {rid, title: '3'}); } catch (e) { out.gone = e; }
      } catch (e) { out.error = String(e); }
      await invoke('report', out);
    })();
  )");
  ASSERT_TRUE(wait_for_report("tray"));
  auto report = find_report("tray");
  EXPECT_FALSE(report->contains("error")) << report->dump();
  EXPECT_EQ(report->at("id"), "page");
  ASSERT_TRUE(report->at("found").is_array());
  EXPECT_EQ(report->at("found")[1], "page");
  // The page got this error for the id that creating the tray returned, while the expected text is
  // built from the id that get_by_id found. The match shows that both were the same resource, and
  // that removing the tray by name ended it.
  EXPECT_EQ(report->at("gone"), "unknown resource id " + report->at("found")[0].dump());
  EXPECT_FALSE(app_->tray_by_id("page"));
}

// Every item widget of a menu shell and its submenus, with their labels.
void collect_items(GtkWidget* shell, std::vector<GtkWidget*>& out) {
  GList* list = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* l = list; l; l = l->next) {
    out.push_back(GTK_WIDGET(l->data));
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(l->data))) collect_items(sub, out);
  }
  g_list_free(list);
}

// Opens every submenu of the shell's items the way their items open them, and closes it again.
void open_submenus(GtkWidget* shell) {
  // Covers only the direct items of the shell; a submenu inside a submenu is not opened.
  GList* list = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* l = list; l; l = l->next) {
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(l->data))) {
      // A menu opens from an event: one that stands for the click on the item.
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(l->data));
      GdkEvent* click = gdk_event_new(GDK_BUTTON_RELEASE);
      // gdk_event_free drops a reference to the event's window, so the event has to be given one
      // of its own.
      click->button.window = GDK_WINDOW(g_object_ref(gdk));
      click->button.time = GDK_CURRENT_TIME;
      // GTK takes the device for the menu's grab from the event that opens it, so the made-up
      // click has to name the pointer.
      gdk_event_set_device(click, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(gdk))));
      gtk_menu_popup_at_widget(GTK_MENU(sub), GTK_WIDGET(l->data), GDK_GRAVITY_SOUTH_WEST, GDK_GRAVITY_NORTH_WEST,
                               click);
      gdk_event_free(click);
      EXPECT_TRUE(gtk_widget_get_mapped(sub)) << "the submenu did not open";
      gtk_menu_popdown(GTK_MENU(sub));
    }
  }
  g_list_free(list);
}

// Relies on the window's single child being a container that has the menu bar, if there is one,
// among its direct children. Returns null when there is none.
GtkWidget* menu_bar_of(GtkWidget* toplevel) {
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(toplevel));
  GList* list = gtk_container_get_children(GTK_CONTAINER(box));
  GtkWidget* bar = nullptr;
  for (GList* l = list; l && !bar; l = l->next) {
    if (GTK_IS_MENU_BAR(l->data)) bar = GTK_WIDGET(l->data);
  }
  g_list_free(list);
  return bar;
}

// A page's change to its window's menu bar changes the widgets of what changed; the others, and the
// bar, stay the ones on screen.
TEST_F(GuiTest, MenuBarChangesKeepTheWidgetsOfWhatDidNotChange) {
  Json menu = command_json("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {
      {{"text", "File"}, {"items", {{{"id", "open"}, {"text", "Open"}}, {{"id", "quit"}, {"text", "Quit"}}}}},
      {{"text", "Edit"}, {"items", {{{"id", "copy"}, {"text", "Copy"}}}}}}}}}});
  ASSERT_EQ(command("plugin:menu|set_as_window_menu", {{"rid", menu[0]}}), InvokeResponse::json("null"));
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(backend_->web_view("main")));
  GtkWidget* bar = menu_bar_of(toplevel);
  ASSERT_NE(bar, nullptr);
  // Holding references keeps the old widgets' memory from being used again. Without them a new
  // widget could land at a freed address and look like the one that was kept.
  g_object_ref(bar);
  // A submenu may get its widgets only when it first opens, so both are opened before the widgets
  // are counted.
  open_submenus(bar);
  std::vector<GtkWidget*> before;
  collect_items(bar, before);
  // File, Open, Quit, Edit and Copy, in the order collect_items walks them.
  ASSERT_EQ(before.size(), 5u);
  for (GtkWidget* w : before) g_object_ref(w);

  // The answer lists the top-level items, each as an array that begins with its resource id. Index
  // 0 is File, so file[0] is the id used to ask for its items, and index 1 among those is Quit.
  Json file = command_json("plugin:menu|items", {{"rid", menu[0]}})[0];
  Json quit = command_json("plugin:menu|items", {{"rid", file[0]}})[1];
  EXPECT_EQ(command("plugin:menu|set_text", {{"rid", quit[0]}, {"text", "Quit now"}}), InvokeResponse::json("null"));
  EXPECT_EQ(command("plugin:menu|append", {{"rid", file[0]}, {"items", Json::array({Json{{"text", "Close"}}})}}),
            InvokeResponse::json("null"));

  EXPECT_EQ(menu_bar_of(toplevel), bar);
  std::vector<GtkWidget*> after;
  collect_items(bar, after);
  ASSERT_EQ(after.size(), 6u);
  // File, Open, Quit, then the new Close, then Edit and Copy.
  const std::vector<GtkWidget*> kept{before[0], before[1], before[2], before[3], before[4]};
  // Compares pointers, so an item that was rebuilt with the same label would fail. Index 3 is left
  // out because the new Close stands there, which moves Edit and Copy to 4 and 5.
  EXPECT_EQ((std::vector<GtkWidget*>{after[0], after[1], after[2], after[4], after[5]}), kept);
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(after[2])), "Quit now");
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(after[3])), "Close");
  for (GtkWidget* w : before) g_object_unref(w);
  g_object_unref(bar);
}

// Whether a key combination is bound anywhere in the window's accelerator groups.
bool key_bound(GtkWidget* toplevel, guint key, GdkModifierType mods) {
  // The list belongs to the object and is not freed. Only the number of entries is read from the
  // query; one group that binds the keys is enough.
  for (GSList* l = gtk_accel_groups_from_object(G_OBJECT(toplevel)); l; l = l->next) {
    guint n = 0;
    gtk_accel_group_query(GTK_ACCEL_GROUP(l->data), key, mods, &n);
    if (n > 0) return true;
  }
  return false;
}

// A large menu bar costs nothing until it is opened: a submenu's items get their widgets when it
// first opens, showing every change made before; a submenu whose items bind keys is built at once
// (or as soon as one comes to), so that the keys work before anyone opens it.
TEST_F(GuiTest, AMenuBarsSubmenuIsBuiltWhenItFirstOpens) {
  constexpr int kItems = 2000;
  Json big = Json::array();
  for (int i = 0; i < kItems; ++i) big.push_back({{"text", "Item " + std::to_string(i)}});
  Json menu = command_json("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {
      {{"text", "Big"}, {"items", big}},
      {{"text", "Keys"}, {"items", {{{"text", "Save"}, {"accelerator", "Ctrl+S"}}}}},
      {{"text", "Later"}, {"items", {{{"text", "Find"}}}}}}}}}});
  ASSERT_EQ(command("plugin:menu|set_as_window_menu", {{"rid", menu[0]}}), InvokeResponse::json("null"));
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(backend_->web_view("main")));
  GtkWidget* bar = menu_bar_of(toplevel);
  ASSERT_NE(bar, nullptr);
  std::vector<GtkWidget*> built;
  collect_items(bar, built);
  EXPECT_EQ(built.size(), 4u) << "Big, Keys, Save and Later; the other items wait until their menu opens";
  EXPECT_TRUE(key_bound(toplevel, GDK_KEY_s, GDK_CONTROL_MASK));

  // An item of an unopened submenu that comes to bind a key gets its widget, and the key works.
  Json top = command_json("plugin:menu|items", {{"rid", menu[0]}});
  // top[2] is Later and its element 0 the resource id; the first item of the answer is Find, and
  // the last index takes that item's id.
  const Json find = command_json("plugin:menu|items", {{"rid", top[2][0]}})[0][0];
  EXPECT_FALSE(key_bound(toplevel, GDK_KEY_f, GDK_CONTROL_MASK));
  EXPECT_EQ(command("plugin:menu|set_accelerator", {{"rid", find}, {"accelerator", "Ctrl+F"}}),
            InvokeResponse::json("null"));
  built.clear();
  collect_items(bar, built);
  // One more than before: only Find was added, so the 2000 items of Big are still without widgets.
  EXPECT_EQ(built.size(), 5u);
  EXPECT_TRUE(key_bound(toplevel, GDK_KEY_f, GDK_CONTROL_MASK));

  // Changes before it opens.
  Json items = command_json("plugin:menu|items", {{"rid", top[0][0]}});
  const Json middle = items[kItems / 2][0];
  EXPECT_EQ(command("plugin:menu|set_text", {{"rid", middle}, {"text", "Renamed"}}), InvokeResponse::json("null"));
  EXPECT_EQ(command("plugin:menu|append", {{"rid", top[0][0]}, {"items", Json::array({Json{{"text", "Late"}}})}}),
            InvokeResponse::json("null"));
  built.clear();
  collect_items(bar, built);
  // Neither the new text nor the appended item built anything. Both have to be remembered until
  // the submenu opens.
  EXPECT_EQ(built.size(), 5u);

  open_submenus(bar);
  built.clear();
  collect_items(bar, built);
  // The 5 from before, the 2000 items and the appended one make 2006.
  ASSERT_EQ(built.size(), 5u + kItems + 1);
  // Big, then its items, then the others.
  GtkWidget* renamed = built[1 + kItems / 2];
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(renamed)), "Renamed");
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(built[1 + kItems])), "Late");
  EXPECT_TRUE(gtk_widget_get_visible(renamed));

  // Opened, it changes in place as any shown menu does.
  EXPECT_EQ(command("plugin:menu|set_text", {{"rid", middle}, {"text", "Renamed again"}}), InvokeResponse::json("null"));
  std::vector<GtkWidget*> after;
  collect_items(bar, after);
  // The same pointers in the same order, so the change of text replaced no widget among the 2006.
  EXPECT_EQ(after, built);
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(renamed)), "Renamed again");
}

// A context menu without a place of its own opens where the pointer is over the window; where no
// place is known the page hears why, and never success with nothing on screen.
TEST_F(GuiTest, ContextMenuWithoutAPlaceOpensAtThePointerOrSaysWhyNot) {
  GtkWidget* view = GTK_WIDGET(backend_->web_view("main"));
  GtkWidget* toplevel = gtk_widget_get_toplevel(view);
  // The view needs its window on screen before its place can be read; the origin and size taken
  // below are what the pointer moves are reckoned from.
  ASSERT_TRUE(backend_->pump_until([&] { return gtk_widget_get_mapped(view); }, 20s));
  GdkDisplay* display = gtk_widget_get_display(view);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  ASSERT_NE(pointer, nullptr);
  GdkWindow* gdk = gtk_widget_get_window(view);
  int origin_x = 0;
  int origin_y = 0;
  gdk_window_get_origin(gdk, &origin_x, &origin_y);
  const int width = gdk_window_get_width(gdk);
  const int height = gdk_window_get_height(gdk);
  // Takes coordinates of the screen, not of the window. The sync waits until the display server
  // has handled the move, so the popup that follows finds the pointer in its new place.
  auto move_pointer = [&](int x, int y) {
    gdk_device_warp(pointer, gdk_display_get_default_screen(display), x, y);
    gdk_display_sync(display);
  };
  // A menu can stay attached to the window after it was closed, so being attached is not enough:
  // only a mapped one counts as shown.
  auto shown_menu = [&]() -> GtkWidget* {
    GList* menus = gtk_menu_get_for_attach_widget(toplevel);
    GtkWidget* menu = menus ? GTK_WIDGET(menus->data) : nullptr;
    return menu && gtk_widget_get_mapped(menu) ? menu : nullptr;
  };
  Json made = command_json("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{{"id", "copy"}, {"text", "Copy"}}}}}}});

  // Over the page: shown there.
  move_pointer(origin_x + width / 2, origin_y + height / 2);
  EXPECT_EQ(command("plugin:menu|popup", {{"rid", made[0]}}), InvokeResponse::json("null"));
  GtkWidget* menu = shown_menu();
  ASSERT_NE(menu, nullptr) << "answered success with no menu on screen";
  int menu_x = 0;
  int menu_y = 0;
  // A menu lives in a popup window of its own, so the origin is read from the menu's top-level and
  // can be compared with the pointer's place on the screen. Two pixels of difference are allowed.
  gdk_window_get_origin(gtk_widget_get_window(gtk_widget_get_toplevel(menu)), &menu_x, &menu_y);
  EXPECT_NEAR(menu_x, origin_x + width / 2, 2);
  EXPECT_NEAR(menu_y, origin_y + height / 2, 2);
  gtk_menu_popdown(GTK_MENU(menu));
  ASSERT_EQ(shown_menu(), nullptr);

  // Off the window, or the window off screen: no place to show it.
  move_pointer(origin_x + width + 40, origin_y + height + 40);
  EXPECT_EQ(command("plugin:menu|popup", {{"rid", made[0]}}),
            InvokeResponse::error("the pointer is not over window main: give the menu a position"));
  EXPECT_EQ(shown_menu(), nullptr);
  // Puts the pointer back over the window's place, so the refusals below come from the hidden
  // window and not from where the pointer is.
  move_pointer(origin_x + 10, origin_y + 10);
  auto window = app_->window_by_label("main");
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->hide());
  // Once without a position and once with one: even a given place is of no use while the window is
  // hidden, and both get the same error.
  for (const Json& at : {Json(), Json{{"Logical", {{"x", 5}, {"y", 5}}}}}) {
    SCOPED_TRACE(at.dump());
    EXPECT_EQ(command("plugin:menu|popup", {{"rid", made[0]}, {"at", at}}),
              InvokeResponse::error("window main is not on screen: no place to show the menu"));
    EXPECT_EQ(shown_menu(), nullptr);
  }
}

}  // namespace
}  // namespace quarn::fw::gtk
