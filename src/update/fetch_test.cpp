/*
 * Tests the pointer rules on literal JSON and the transfers against a scripted server. The Pointer
 * tests build bodies with FileJson and PointerJson and need no network, as they call decodePointer
 * or BaseName directly. The Origin tests share a fixture that starts the server and a client
 * holding its root certificate. They script an answer for a path, call Fetch or Download, then
 * look at the error text, the requests received or the files left in the directory.
 */
#include "update/fetch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes.h"
#include "testing/controller/controller.h"
#include "testing/pki/test_pki.h"
#include "testing/temp_dir.h"

namespace tavmin::update {
namespace {

using testing::Action;

constexpr std::string_view kOrigin = "https://updates.example/desktop/";
const std::string kDigest(64, 'a');

// size is passed as text and goes in unquoted, so that a test can write any number, such as one
// past the limit.
std::string FileJson(const std::string& url, const std::string& size, const std::string& sha) {
  return R"({"path":"macos/x.pkg","url":")" + url + R"(","size":)" + size + R"(,"sha256":")" + sha + R"("})";
}

// extra lands between the end of the files array and the closing brace, so it has to bring its own
// leading comma.
std::string PointerJson(std::string_view channel, std::string_view version, const std::vector<std::string>& files,
                        std::string_view extra = "") {
  std::string out = R"({"schema":"tavmin.downloads/1","channel":")" + std::string(channel) + R"(","version":")" +
                    std::string(version) + R"(","files":[)";
  for (size_t i = 0; i < files.size(); ++i) out += (i ? "," : "") + files[i];
  return out + "]" + std::string(extra) + "}";
}

std::string PkgURL(std::string_view version, std::string_view name) {
  return std::string(kOrigin) + std::string(version) + "/" + std::string(name);
}

TEST(Pointer, DecodesAValidPointerAndFindsItsFileByBaseName) {
  // The second file has exactly kPackageLimit bytes, 1073741824, the largest size accepted.
  // "notes" is a field that Pointer does not list, and it must not make decoding fail.
  const std::string body = PointerJson(
      "stable", "2026.12.3",
      {FileJson(PkgURL("2026.12.3", "tavmin-2026.12.3.pkg"), "1024", kDigest),
       FileJson(PkgURL("2026.12.3", "tavmin-2026.12.3.zip"), "1073741824", std::string(64, '0'))},
      R"(,"notes":{"any":["thing"]})");
  auto p = decodePointer(body, kOrigin, "stable");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->parsed.String(), "2026.12.3");
  auto f = p->File("tavmin-2026.12.3.pkg");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->size, 1024);
  EXPECT_EQ(f->path, "macos/x.pkg");
  EXPECT_FALSE(p->File("tavmin-2026.12.3").has_value());

  // The URL has to carry the full version text, "-beta.2" included, since validFile compares it
  // with the version as written in the pointer.
  auto beta = decodePointer(
      PointerJson("beta", "2026.12.3-beta.2", {FileJson(PkgURL("2026.12.3-beta.2", "t.pkg"), "1", kDigest)}), kOrigin,
      "beta");
  ASSERT_TRUE(beta.ok()) << beta.error().Message();
  EXPECT_TRUE(beta->parsed.beta());
}

TEST(Pointer, RefusesWhatItCannotUse) {
  // Valid on its own; placed ahead of a bad entry in the "query" case, it shows that one bad file
  // refuses the whole pointer.
  const std::string ok_file = FileJson(PkgURL("2026.12.3", "t.pkg"), "10", kDigest);
  struct Case {
    std::string name;
    std::string body;
    std::string channel;
    std::string want;
  };
  const std::string unsupported = "unsupported release pointer";
  const std::string invalid = "release pointer names an invalid file";
  // The unsupported cases fail before a file is looked at, the invalid ones in validFile. "t.pkg?"
  // is refused for the bare question mark, "t.pkg/" because its base name rebuilds to a URL
  // without the slash, and 1073741825 is one byte over kPackageLimit.
  const std::vector<Case> cases{
      {"stable naming a beta", PointerJson("stable", "2026.12.3-beta.1", {}), "stable", unsupported},
      {"beta naming a release", PointerJson("beta", "2026.12.3", {}), "beta", unsupported},
      {"other channel", PointerJson("beta", "2026.12.3", {}), "stable", unsupported},
      {"other schema",
       R"({"schema":"tavmin.downloads/2","channel":"stable","version":"2026.12.3","files":[]})", "stable",
       unsupported},
      {"bad version", PointerJson("stable", "2026.12.03", {}), "stable", unsupported},
      {"no version", R"({"schema":"tavmin.downloads/1","channel":"stable"})", "stable", unsupported},
      {"query", PointerJson("stable", "2026.12.3", {ok_file, FileJson(PkgURL("2026.12.3", "t.pkg?x=1"), "10", kDigest)}),
       "stable", invalid},
      {"empty query", PointerJson("stable", "2026.12.3", {FileJson(PkgURL("2026.12.3", "t.pkg?"), "10", kDigest)}),
       "stable", invalid},
      {"fragment", PointerJson("stable", "2026.12.3", {FileJson(PkgURL("2026.12.3", "t.pkg#a"), "10", kDigest)}),
       "stable", invalid},
      {"other version in path",
       PointerJson("stable", "2026.12.3", {FileJson(PkgURL("2026.12.2", "t.pkg"), "10", kDigest)}), "stable", invalid},
      {"other origin",
       PointerJson("stable", "2026.12.3",
                   {FileJson("https://elsewhere.example/desktop/2026.12.3/t.pkg", "10", kDigest)}),
       "stable", invalid},
      {"deeper path",
       PointerJson("stable", "2026.12.3", {FileJson(PkgURL("2026.12.3", "sub/t.pkg"), "10", kDigest)}), "stable",
       invalid},
      {"trailing slash", PointerJson("stable", "2026.12.3", {FileJson(PkgURL("2026.12.3", "t.pkg/"), "10", kDigest)}),
       "stable", invalid},
      {"size 0", PointerJson("stable", "2026.12.3", {FileJson(PkgURL("2026.12.3", "t.pkg"), "0", kDigest)}), "stable",
       invalid},
      {"size over 1 GiB",
       PointerJson("stable", "2026.12.3", {FileJson(PkgURL("2026.12.3", "t.pkg"), "1073741825", kDigest)}), "stable",
       invalid},
      {"upper-case digest",
       PointerJson("stable", "2026.12.3", {FileJson(PkgURL("2026.12.3", "t.pkg"), "10", std::string(64, 'A'))}),
       "stable", invalid},
      {"short digest",
       PointerJson("stable", "2026.12.3", {FileJson(PkgURL("2026.12.3", "t.pkg"), "10", std::string(63, 'a'))}),
       "stable", invalid},
      {"name starting with a dot",
       PointerJson("stable", "2026.12.3", {FileJson(PkgURL("2026.12.3", ".t.pkg"), "10", kDigest)}), "stable",
       invalid},
      {"name of 129 characters",
       PointerJson("stable", "2026.12.3", {FileJson(PkgURL("2026.12.3", std::string(129, 'a')), "10", kDigest)}),
       "stable", invalid},
      {"space in URL", PointerJson("stable", "2026.12.3", {FileJson(PkgURL("2026.12.3", "t .pkg"), "10", kDigest)}),
       "stable", invalid},
  };
  for (const Case& c : cases) {
    auto p = decodePointer(c.body, kOrigin, c.channel);
    ASSERT_FALSE(p.ok()) << c.name;
    EXPECT_EQ(p.error().Message(), c.want) << c.name;
  }

  // These fail in the JSON reader already: an empty body, a list, wrong types, text after the
  // object and a repeated key. Only the prefix is compared, since the rest is the reader's own
  // wording.
  for (std::string_view bad : {"", "[]", R"({"files":{}})", R"({"schema":1})", "{} x", R"({"a":1,"a":2})"}) {
    auto p = decodePointer(bad, kOrigin, "stable");
    ASSERT_FALSE(p.ok()) << bad;
    EXPECT_TRUE(p.error().Message().starts_with("decode release pointer: ")) << bad << ": " << p.error().Message();
  }
  // The longest name the pattern allows is a name.
  EXPECT_TRUE(decodePointer(
                  PointerJson("stable", "2026.12.3", {FileJson(PkgURL("2026.12.3", std::string(128, 'a')), "1", kDigest)}),
                  kOrigin, "stable")
                  .ok());
}

TEST(Pointer, BaseNames) {
  // "///" is cut down to a single slash and stays "/", while "/a/b//" loses both slashes at its
  // end before its last element is taken.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", "."}, {"/", "/"}, {"///", "/"}, {"a", "a"}, {"/a/b", "b"}, {"/a/b//", "b"}, {"b/", "b"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(BaseName(in), want) << in;
}

// A loopback origin with the test PKI's server certificate.
class Origin : public ::testing::Test {
 protected:
  // The origin is taken from the controller once it has started. The slash at its end is needed
  // because Fetch appends the channel directly.
  void SetUp() override {
    ASSERT_FALSE(controller_.Start()) << "controller did not start";
    origin_ = controller_.origin() + "/desktop/";
  }
  std::string URL(std::string_view path) const { return origin_ + std::string(path); }

  // Declared first because controller_ and client_ are built from it, and members are initialised
  // in the order of their declaration.
  testing::TestPki pki_;
  testing::TestController controller_{pki_};
  Client client_{pki_.server_ca_pem()};
  std::string origin_;
  testing::TempDir dir_;
};

TEST_F(Origin, FetchReadsThePointerOfTheChannel) {
  const std::string body = PointerJson("stable", "2026.12.3", {});
  controller_.Script("GET", "/desktop/stable/latest.json", Action::Body(200, "application/json", body));
  auto p = Fetch(base::Context::Background(), client_, origin_, "stable");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->version, "2026.12.3");
  ASSERT_EQ(controller_.Requests().size(), 1u);
  EXPECT_EQ(controller_.Requests()[0].method, "GET");
}

TEST_F(Origin, AnythingButOKFailsWithTheBaseNameAndStatus) {
  // The target lies on the same origin, so a client that followed the redirect would show up as a
  // second request.
  controller_.Script("GET", "/desktop/stable/latest.json", Action::Redirect(302, URL("beta/latest.json")));
  auto p = Fetch(base::Context::Background(), client_, origin_, "stable");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(), "GET latest.json: status 302");
  // The redirect was not followed.
  EXPECT_EQ(controller_.Requests().size(), 1u);

  controller_.Script("GET", "/desktop/stable/latest.json", Action::Body(404, "text/plain", "gone"));
  EXPECT_EQ(Fetch(base::Context::Background(), client_, origin_, "stable").error().Message(),
            "GET latest.json: status 404");
}

TEST_F(Origin, APointerPastItsLimitIsTooLarge) {
  // 65,537 bytes are one too many, and get refuses them. Exactly 65,536 pass the limit and fail
  // only in the decoder; the prefix of the message tells the two apart.
  controller_.Script("GET", "/desktop/stable/latest.json", Action::Sized(200, kPointerLimit + 1));
  EXPECT_EQ(Fetch(base::Context::Background(), client_, origin_, "stable").error().Message(), "response too large");
  controller_.Script("GET", "/desktop/stable/latest.json", Action::Sized(200, kPointerLimit));
  auto p = Fetch(base::Context::Background(), client_, origin_, "stable");
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().Message().starts_with("decode release pointer: ")) << p.error().Message();
}

TEST_F(Origin, AServerOutsideTheTrustIsRefused) {
  testing::TestPki other;
  // This client gets the root of a second PKI, to which the server's certificate does not chain.
  // The TLS handshake fails before a request is sent, which is why the controller has seen none.
  Client stranger(other.server_ca_pem());
  controller_.Script("GET", "/desktop/stable/latest.json", Action::Body(200, "application/json", "{}"));
  auto p = Fetch(base::Context::Background(), stranger, origin_, "stable");
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().Message().starts_with("GET latest.json: libcurl: ")) << p.error().Message();
  EXPECT_TRUE(controller_.Requests().empty());
}

TEST_F(Origin, DownloadChecksSizeAndDigestAndLeavesNothingOnFailure) {
  const std::string package(100'000, 'p');
  const std::string path = "/desktop/2026.12.3/tavmin-2026.12.3.pkg";
  const FileRecord file{"", URL("2026.12.3/tavmin-2026.12.3.pkg"), static_cast<int64_t>(package.size()),
                        base::Sha256Hex(package)};
  struct Case {
    std::string name;
    std::string served;
    FileRecord file;
  };
  FileRecord wrong_digest = file;
  wrong_digest.sha256 = base::Sha256Hex("other");
  // The three are caught in different places: 100,001 bytes cross the limit in get while the body
  // arrives, 99,999 fail the length comparison after Tee has finished, and the last has the right
  // length, so only its digest differs. The caller sees the same code for each.
  const std::vector<Case> failing{
      {"one byte more", package + "p", file},
      {"one byte less", package.substr(1), file},
      {"other digest", package, wrong_digest},
  };
  for (const Case& c : failing) {
    controller_.Script("GET", path, Action::Body(200, "application/octet-stream", c.served));
    auto got = Download(base::Context::Background(), client_, dir_.path(), c.file);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Message(), "package_mismatch") << c.name;
    EXPECT_TRUE(testing::Entries(dir_.path()).empty()) << c.name;
  }

  // The status is refused at the end of the head, so the body is never written and the error names
  // the request instead of package_mismatch.
  controller_.Script("GET", path, Action::Body(404, "text/plain", "no"));
  auto missing = Download(base::Context::Background(), client_, dir_.path(), file);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "GET tavmin-2026.12.3.pkg: status 404");
  EXPECT_TRUE(testing::Entries(dir_.path()).empty());

  controller_.Script("GET", path, Action::Body(200, "application/octet-stream", package));
  auto got = Download(base::Context::Background(), client_, dir_.path(), file);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, dir_.Join("tavmin-2026.12.3.pkg"));
  EXPECT_EQ(testing::ReadFileOrDie(*got), package);
  EXPECT_EQ(testing::Entries(dir_.path()), std::set<std::string>{"tavmin-2026.12.3.pkg"});
}

TEST_F(Origin, DownloadRefusesANameThatIsNoPackageName) {
  // The last element of this path is "..%2f..", which starts with a dot and holds a percent sign.
  // Size and digest have a valid form, so the name alone is the reason, and it is checked before a
  // request goes out.
  const FileRecord file{"", URL("2026.12.3/..%2f.."), 1, kDigest};
  auto got = Download(base::Context::Background(), client_, dir_.path(), file);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "invalid package name");
  EXPECT_TRUE(controller_.Requests().empty());
}

TEST_F(Origin, ADownloadEndsWithItsContext) {
  const std::string path = "/desktop/2026.12.3/t.pkg";
  controller_.Script("GET", path, Action::StallUntilStopped());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Waits until the request has arrived before it cancels, so the cancel meets a transfer under
  // way and not the check at the start of Client::Get.
  std::thread stopper([&] {
    while (controller_.RequestsTo(path).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancel();
  });
  auto got = Download(ctx, client_, dir_.path(), FileRecord{"", URL("2026.12.3/t.pkg"), 10, kDigest});
  stopper.join();
  ASSERT_FALSE(got.ok());
  // get annotates the error with the request's name and Download joins it with its own, so the
  // cause is looked up with base::Is and not by comparing text.
  EXPECT_TRUE(base::Is(got.error(), base::Canceled())) << got.error().Message();
  EXPECT_TRUE(testing::Entries(dir_.path()).empty());
}

}  // namespace
}  // namespace tavmin::update
