// The whole install against a loopback release server that serves a real
// archive packed by the system's tar, checked against its digest as
// sha256sum prints it: the stage reports, every failure sentence, and what
// each failure leaves on disk.
// Also the shared HTTP client's redirect rule and announced length, which the
// download relies on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <random>

#include "engine/install.hpp"
#include "engine_fixtures.hpp"
#include "net/http.hpp"

namespace {
namespace fs = std::filesystem;
using namespace engine_testing;
using testing_support::read_file;
using testing_support::TempDir;
using Clock = std::chrono::steady_clock;

// What a failed install leaves of the archive.
enum class Left { Nothing, Partial, Complete };

// Each test gets its own work folder with one real engine archive packed in it. Every progress
// report that install emits goes into events_, and stages() and downloading() give two views of
// that list.
class EngineDownload : public ::testing::Test {
 protected:
  void SetUp() override { archive_ = engine_archive(work_.path()); }

  base::Status install(const fs::path& data) {
    // Runs the whole install into data, appending each report to events_ in the order it is given.
    return engine::download_and_install(data, [this](const engine::DownloadProgress& p) {
      events_.push_back(p);
    });
  }

  // The hex SHA-256 of bytes, computed through a file in the work folder, in the form the release
  // server is pinned to.
  std::string digest(const std::string& bytes) { return sha256_hex(work_.path(), bytes); }

  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& e : events_) {
      // For example, reports downloading, downloading, verifying, extracting give {downloading,
      // verifying, extracting}.
      if (out.empty() || out.back() != e.stage) out.push_back(e.stage);
    }
    return out;
  }

  std::vector<engine::DownloadProgress> downloading() const {
    std::vector<engine::DownloadProgress> out;
    for (const auto& e : events_) {
      // Only the downloading reports carry real byte counts in downloaded and total.
      if (e.stage == "downloading") out.push_back(e);
    }
    return out;
  }

  TempDir work_;
  std::string archive_;
  std::vector<engine::DownloadProgress> events_;
};

TEST_F(EngineDownload, InstallsTheReleaseAndReportsEachStage) {
  TempDir data;
  ReleaseServer release;
  release.use(digest(archive_));
  release.serve(archive_name(), {.body = archive_});
  // A longer archive left by an interrupted run is truncated, not appended to.
  const fs::path archive = data / "engine" / archive_name();
  // The leftover file holds twice the archive's length in 'x'. If the download appended to it or
  // left its tail, the digest check would fail.
  write_text(archive, std::string(archive_.size() * 2, 'x'));

  auto r = install(data.path());
  ASSERT_TRUE(r) << r.error();

  EXPECT_EQ(stages(), (std::vector<std::string>{"downloading", "verifying", "extracting"}));
  const auto dl = downloading();
  ASSERT_FALSE(dl.empty());
  // Every downloading report carries the announced length as total, and downloaded never goes down
  // from one report to the next.
  for (std::size_t i = 0; i < dl.size(); ++i) {
    EXPECT_EQ(dl[i].total, archive_.size());
    if (i > 0) {
      EXPECT_GE(dl[i].downloaded, dl[i - 1].downloaded);
    }
  }
  EXPECT_EQ(dl.back().downloaded, archive_.size());
  // The reports after the downloading ones (verifying, extracting) each carry 0 of 1, the same
  // shape as the JSON checked below.
  for (std::size_t i = dl.size(); i < events_.size(); ++i) {
    EXPECT_EQ(events_[i].downloaded, 0u);
    EXPECT_EQ(events_[i].total, 1u);
  }
  EXPECT_EQ(engine::to_json(events_.back()).dump(), R"({"stage":"extracting","downloaded":0,"total":1})");

  // The binary lands under the name that platform_files gives, as a regular file with mode 0755.
  const fs::path binary = data / "engine" / std::string(engine::platform_files().installed_binary);
  struct stat st {};
  ASSERT_EQ(::stat(binary.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // packed as 0644
  EXPECT_EQ(read_file(binary), engine_script());
  EXPECT_TRUE(fs::exists(data / "engine" / "lib/ollama/runner.txt"));
  // The archive is removed once it has been unpacked, and the release server saw exactly one
  // request, for the archive's path.
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_TRUE(engine::is_downloaded(data.path()));
  EXPECT_EQ(release.requests(), std::vector<std::string>{release_path(archive_name())});

  // A second run downloads again and puts the executable back as it should be.
  write_text(binary, "tampered", fs::perms(0600));
  // The reports are cleared so that only the second run's reports are counted. The binary,
  // overwritten with mode 0600, must come back as the script with mode 0755.
  events_.clear();
  r = install(data.path());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(binary), engine_script());
  ASSERT_EQ(::stat(binary.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(release.requests().size(), 2u);
}

TEST_F(EngineDownload, WithoutAnnouncedLengthEveryReportHasTotalZero) {
  TempDir data;
  ReleaseServer release;
  // A slow chunked body: 64 pieces 10 ms apart, so intermediate reports appear.
  std::mt19937 random(11);
  // 256 KiB of random bytes from the fixed seed 11 keep the packed archive large, since random
  // data does not compress, so it is sent as many pieces.
  std::string blob(256 * 1024, '\0');
  for (char& c : blob) c = static_cast<char>(random() & 0xff);
  const std::string archive =
      pack(work_.path(), archive_name(),
           {{std::string(engine::platform_files().binary_in_archive), {engine_script()}},
            {"lib/ollama/blob.bin", {blob}}});
  Served body{.body = archive};
  // A chunked body announces no length, which is why every downloading report has total 0.
  body.chunked = true;
  body.piece_delay_ms = 10;
  release.use(digest(archive));
  release.serve(archive_name(), body);

  // The elapsed time sets the bound on how many downloading reports may appear.
  const auto started = Clock::now();
  auto r = install(data.path());
  const auto elapsed = Clock::now() - started;
  ASSERT_TRUE(r) << r.error();

  const auto dl = downloading();
  ASSERT_FALSE(dl.empty());
  for (const auto& e : dl) EXPECT_EQ(e.total, 0u);
  EXPECT_EQ(dl.back().downloaded, archive.size());
  EXPECT_GE(dl.size(), 2u);
  // Intermediate reports come at most once per 100 ms, plus the closing one.
  EXPECT_LE(dl.size(), 1 + static_cast<std::size_t>(elapsed / engine::kProgressInterval));
  EXPECT_EQ(stages(), (std::vector<std::string>{"downloading", "verifying", "extracting"}));
}

TEST_F(EngineDownload, EachFailureHasItsSentenceAndLeavesWhatItShould) {
  const std::string name = archive_name();
  const std::string not_an_archive = "this is not a compressed tar stream at all";
  const std::string without_binary = pack(work_.path(), "no-binary-" + name, {{"lib/ollama/runner.txt", {"x"}}});
  // A plain-http server that counts its hits; the redirect case points at it to show it is never
  // contacted.
  testing_support::LoopbackServer http_target;
  int target_hits = 0;
  http_target.server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++target_hits;
    res.set_content(archive_, "application/octet-stream");
  });
  http_target.start();

  // One failure scenario: what the release server serves, the digest the program holds, the
  // expected sentence, what is left on disk, and the expected stages (an empty list means they are
  // not checked).
  struct Case {
    const char* what;
    std::optional<Served> archive;  // nullopt: not in the release
    std::string pinned;             // the digest the program holds
    // The sentence is built from each case's own server, because some sentences contain its URL.
    std::function<std::string(const ReleaseServer&)> error;
    Left left;
    std::vector<std::string> stages;
  };
  const std::vector<Case> cases = {
      {"archive missing from the release", std::nullopt, digest(archive_),
       [](const ReleaseServer&) { return std::string("Download failed: HTTP 404 Not Found"); }, Left::Nothing, {}},
      {"archive cut off half-way", Served{.body = archive_, .cut_half = true}, digest(archive_),
       [&](const ReleaseServer& s) {
         // The server stops half-way, so a non-empty but shorter archive is left on disk
         // (Left::Partial).
         return "Download interrupted: request or response body error for url (" + s.url(name) + ")";
       },
       Left::Partial, {}},
      {"redirect to a plain-http target", Served{.status = 302, .location = http_target.url() + "/archive"},
       digest(archive_),
       [&](const ReleaseServer& s) {
         // Because the redirect target is plain http, the request fails to start, and the URL in
         // the sentence is the release URL, not the target.
         return "Download failed to start: error sending request for url (" + s.url(name) + ")";
       },
       Left::Nothing, {}},
      {"archive that is not the pinned one", Served{.body = archive_}, digest(archive_ + " "),
       [](const ReleaseServer&) {
         // The pinned digest is that of the archive plus one space, so it differs from the digest
         // of the bytes served.
         return std::string("Downloaded file failed checksum verification \u2014 please retry.");
       },
       Left::Nothing, {"downloading", "verifying"}},
      {"pinned digest in upper case", Served{.body = archive_},
       [&] {
         // The pinned digest in upper case is also refused, so only the lower-case hex form
         // matches.
         std::string upper = digest(archive_);
         for (char& c : upper) c = static_cast<char>(std::toupper(c));
         return upper;
       }(),
       [](const ReleaseServer&) {
         return std::string("Downloaded file failed checksum verification \u2014 please retry.");
       },
       Left::Nothing, {"downloading", "verifying"}},
      {"archive that is not an archive", Served{.body = not_an_archive}, digest(not_an_archive),
       [](const ReleaseServer&) {
         // These bytes match their own digest but are not an archive. Unpacking fails and the
         // complete download is left on disk.
         return std::string("Could not unpack the engine archive: Unrecognized archive format");
       },
       Left::Complete, {"downloading", "verifying", "extracting"}},
      {"archive without the executable", Served{.body = without_binary}, digest(without_binary),
       [](const ReleaseServer&) {
         // The archive unpacks but has no executable, so placing the binary fails with the
         // system's "no such file" text.
         return std::string("Could not place extracted binary: No such file or directory (os error 2)");
       },
       Left::Complete, {"downloading", "verifying", "extracting"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own data folder and release server, so no file or request count carries
    // over to the next case.
    TempDir data;
    ReleaseServer release;
    release.use(c.pinned);
    // A case with no archive serves nothing, so the request gets a 404.
    if (c.archive) release.serve(name, *c.archive);
    events_.clear();

    auto r = install(data.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error(release));

    const fs::path archive = data / "engine" / name;
    switch (c.left) {
      case Left::Nothing:
        EXPECT_FALSE(fs::exists(archive));
        break;
      case Left::Partial:
        ASSERT_TRUE(fs::exists(archive));
        EXPECT_LT(fs::file_size(archive), archive_.size());
        EXPECT_GT(fs::file_size(archive), 0u);
        break;
      case Left::Complete:
        ASSERT_TRUE(fs::exists(archive));
        EXPECT_EQ(read_file(archive), c.archive->body);
        break;
    }
    // Whatever failed, the engine must not count as downloaded afterwards.
    EXPECT_FALSE(engine::is_downloaded(data.path()));
    if (!c.stages.empty()) {
      EXPECT_EQ(stages(), c.stages);
    }
  }
  EXPECT_EQ(target_hits, 0);  // the plain-http redirect target was never asked
}

TEST_F(EngineDownload, AStalledDownloadEndsWithoutATotalLimit) {
  // A download may take longer than any total limit would allow; it ends
  // when nothing arrives. The server here sends the status and half the
  // archive, then nothing: the stall limit, shortened for the test, ends it.
  TempDir data;
  ReleaseServer release;
  release.use(digest(archive_));
  release.serve(archive_name(), {.body = archive_, .stall_half_way = true});
  // The stall limit is shortened to 500 ms. Restore's destructor puts the default back even when
  // an ASSERT returns early.
  engine::set_download_stall_for_tests(std::chrono::milliseconds(500));
  struct Restore {
    ~Restore() { engine::set_download_stall_for_tests({}); }
  } restore;
  auto r = install(data.path());
  ASSERT_FALSE(r);
  // The error wraps the network layer's stall sentence for the archive URL.
  EXPECT_EQ(r.error(), "Download interrupted: " + net::stalled_error(release.url(archive_name())));
}

// The release answers 302 to HTTPS storage with a self-signed loopback certificate, which is
// trusted only while the extra CA file is set.
TEST_F(EngineDownload, FollowsTheReleaseEndpointsRedirectToHttpsStorage) {
  TempDir data;
  const auto [cert, key] = loopback_certificate(work_.path());
  TlsLoopbackServer storage(cert, key);
  storage.server.Get("/archive", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(archive_, "application/octet-stream");
  });
  storage.start();
  ReleaseServer release;
  release.use(digest(archive_));
  release.serve(archive_name(), {.status = 302, .location = storage.url() + "/archive"});

  net::set_extra_ca_file_for_tests(cert.string());
  auto r = install(data.path());
  net::set_extra_ca_file_for_tests("");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(engine::is_downloaded(data.path()));
  ASSERT_FALSE(downloading().empty());
  EXPECT_EQ(downloading().back().total, archive_.size());  // the storage's length, not the redirect's
}

TEST_F(EngineDownload, NothingListeningAtTheReleaseEndpoint) {
  TempDir data;
  // A port with nothing listening. The release base URL points at it and is reset right after the
  // install.
  testing_support::DeadPort dead(/*listening=*/false);
  engine::set_release_for_tests(dead.url() + "/ollama/ollama/releases/download", digest(archive_));
  auto r = install(data.path());
  engine::set_release_for_tests("", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Download failed to start: error sending request for url (" + dead.url() +
                           release_path(archive_name()) + ")");
  // The connection fails before any byte arrives, so there are no reports, and the engine folder
  // is created but left empty.
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(fs::is_directory(data / "engine"));
  EXPECT_TRUE(fs::is_empty(data / "engine"));
}

TEST_F(EngineDownload, FolderOrArchiveThatCannotBeCreatedGivesTheSystemText) {
  ReleaseServer release;
  release.use(digest(archive_));
  release.serve(archive_name(), {.body = archive_});

  TempDir data;
  // app-data is a plain file, so creating the engine folder under it fails with the system's "not
  // a directory" text, before any request is made.
  write_text(data / "app-data", "a file where the application-data folder should be");
  auto r = install(data / "app-data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
  EXPECT_TRUE(release.requests().empty());

  fs::create_directories(data / "ok" / "engine" / archive_name());  // a folder where the archive goes
  r = install(data / "ok");
  ASSERT_FALSE(r);
  // Opening a folder as the archive file fails with the system's "is a directory" text, before any
  // report is emitted.
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(events_.empty());
  EXPECT_FALSE(engine::is_downloaded(data / "ok"));
}

// ---- the shared client's parts the download relies on ---------------------

TEST(NetRedirect, FollowsOnlyWhenAskedAndNeverToPlainHttp) {
  // Redirects are followed only when asked, and only to https; the target counts hits to show it
  // is never reached.
  testing_support::LoopbackServer target;
  int target_hits = 0;
  target.server.Get("/to", [&](const httplib::Request&, httplib::Response& res) {
    ++target_hits;
    res.set_content("moved body", "text/plain");
  });
  target.start();
  testing_support::LoopbackServer origin;
  origin.server.Get("/from", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", target.url() + "/to");
    res.set_content("redirect page", "text/html");
  });
  origin.start();

  // A default request returns the 302 as it is, with the redirect page as its body.
  net::Request stop;
  stop.url = origin.url() + "/from";
  auto r = net::request(stop, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 302);
  ASSERT_TRUE(r->body);
  EXPECT_EQ(*r->body, "redirect page");

  net::Request follow = stop;
  // FollowHttps refuses the plain-http Location. The error names the origin URL, and the target is
  // never hit.
  follow.redirects = net::Redirects::FollowHttps;
  r = net::request(follow, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "error sending request for url (" + origin.url() + "/from)");
  EXPECT_EQ(target_hits, 0);
}

TEST(NetRedirect, FollowsToHttpsWithTheCertificateChecked) {
  TempDir dir;
  const auto [cert, key] = loopback_certificate(dir.path());
  TlsLoopbackServer tls(cert, key);
  tls.server.Get("/to", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(5000, 'z'), "application/octet-stream");
  });
  // /loop redirects to itself without end; the request must fail instead of looping.
  tls.server.Get("/loop", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/loop");
  });
  tls.start();
  testing_support::LoopbackServer origin;
  origin.server.Get("/(to|loop)", [&](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", tls.url() + req.path);
    res.set_content("redirect page", "text/html");
  });
  origin.start();

  std::optional<std::uint64_t> length;
  net::Request req;
  req.url = origin.url() + "/to";
  req.redirects = net::Redirects::FollowHttps;
  // on_head records the announced length of the response it is given; the checks below expect
  // 5000, the https response's length, not the redirect page's.
  req.on_head = [&](long, std::optional<std::uint64_t> l) { length = l; };

  // A certificate nobody vouches for is refused.
  auto r = net::request(req, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "error sending request for url (" + origin.url() + "/to)");

  // The certificate is trusted for both requests below and is cleared before any assertion can
  // return early.
  net::set_extra_ca_file_for_tests(cert.string());
  r = net::request(req, {});
  net::Request loop = req;
  loop.url = origin.url() + "/loop";
  auto endless = net::request(loop, {});
  net::set_extra_ca_file_for_tests("");

  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(r->body);
  EXPECT_EQ(*r->body, std::string(5000, 'z'));  // the redirect page is not part of it
  EXPECT_EQ(length, 5000u);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error(), "error sending request for url (" + origin.url() + "/loop)");
}

TEST(NetRedirect, ReportsTheAnnouncedLengthBeforeTheBody) {
  testing_support::LoopbackServer server;
  server.server.Get("/sized", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(12345, 'x'), "application/octet-stream");
  });
  server.server.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
      sink.write("abc", 3);
      sink.done();
      return true;
    });
  });
  server.start();
  // The sized body announces 12345. The chunked body announces no length, so nullopt is expected.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {{"/sized", 12345}, {"/chunked", std::nullopt}};
  for (const auto& [path, length] : cases) {
    std::vector<std::string> order;
    // seen starts at 999, so a call to on_head that never happens stays visible.
    std::optional<std::uint64_t> seen = 999;
    net::Request req;
    req.url = server.url() + path;
    req.on_head = [&](long status, std::optional<std::uint64_t> l) {
      EXPECT_EQ(status, 200);
      seen = l;
      order.push_back("head");
    };
    req.on_body_piece = [&](std::string_view) {
      // "body" is added only once however many pieces arrive, so order shows only that head came
      // before the first piece.
      if (order.back() != "body") order.push_back("body");
    };
    auto r = net::request(req, {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(seen, length) << path;
    EXPECT_EQ(order, (std::vector<std::string>{"head", "body"})) << path;
  }
}

}  // namespace
