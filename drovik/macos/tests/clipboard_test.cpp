// The clipboard helper's identity checks and wire protocol, against helper files of the
// test's own: small shell scripts named "drovik-macos-helper" that answer as a helper would,
// or wrongly. The real helper against a real X server is in tests/desktop.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "drovik_macos/input/clipboard.hpp"
#include "input/clipboard_wire.hpp"
#include "vok_core/json/value.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace clip = drovik_macos::input::clipboard;
using drovik_core::DeliveryDisposition;
using drovik_core::ErrorCode;

constexpr const char* kName = "drovik-macos-helper";

drovik_core::Deadline deadline(std::uint64_t ms) {
  return *drovik_core::Deadline::detached_after(ms);
}

std::string detail_of(const drovik_core::AdapterError& e) {
  return e.platform_detail().value_or("");
}
std::string kind_of(const drovik_core::AdapterError& e) {
  const auto* d = e.details();
  return d && d->is_object() ? d->value("kind", "") : "";
}

// ---- identity ----

class ClipboardIdentity : public testing::Test {
 protected:
  vok_test::TempDir dir;
  std::filesystem::path good() { return dir.write(kName, "#!/bin/sh\n", 0755); }
};

TEST_F(ClipboardIdentity, AcceptsAnOwnedExecutableAndRecordsEveryDirectory) {
  const auto path = good();
  auto id = clip::read_identity(path);
  ASSERT_TRUE(id) << id.error().message() << ": " << detail_of(id.error());
  EXPECT_EQ(id->path, std::filesystem::canonical(path));
  EXPECT_EQ(id->links, 1u);
  ASSERT_FALSE(id->directories.empty());
  // The list runs from the helper's own folder up to the root, since a writable folder on the way
  // would let the file be swapped. Canonical paths are compared because the temporary folder may
  // itself be reached through a symlink.
  EXPECT_EQ(id->directories.front().path, std::filesystem::canonical(dir.path()));
  EXPECT_EQ(id->directories.back().path, "/");
  EXPECT_TRUE(clip::revalidate(*id));
}

TEST_F(ClipboardIdentity, RefusesEachUnsafeFile) {
  struct Case {
    const char* what;
    // Builds one refused file in the folder it is given and returns the path to check; an empty
    // path says that the set-up itself failed.
    std::function<std::filesystem::path(vok_test::TempDir&)> make;
    const char* detail;  // the platform detail's start
    const char* kind;
  };
  // One text serves four cases (group write, no execute bit, second link, other owner), so each of
  // those files departs from a good one in just one property; otherwise a case could pass for the
  // wrong reason.
  const char* kOwner =
      "Helper must be an owner-matched, executable, single-link regular file with no "
      "group/world writes";
  const std::vector<Case> cases = {
      {"symlink to a good helper",
       [](vok_test::TempDir& d) {
         // The target is itself a good helper with the right name, in a subfolder to leave that
         // name free for the link; only the link is at fault.
         auto real = d.write("real/drovik-macos-helper", "#!/bin/sh\n", 0755);
         std::filesystem::create_symlink(real, d / kName);
         return d / kName;
       },
       "Helper must be a regular file, not a symlink", "clipboard_helper_invalid"},
      {"wrong name",
       [](vok_test::TempDir& d) { return d.write("drovik-helper", "#!/bin/sh\n", 0755); },
       "Helper path has the wrong packaged basename", "clipboard_helper_invalid"},
      {"group-writable",
       [](vok_test::TempDir& d) {
         auto p = d.write(kName, "#!/bin/sh\n", 0755);
         ::chmod(p.c_str(), 0775);
         return p;
       },
       kOwner, "clipboard_helper_invalid"},
      {"no execute bit", [](vok_test::TempDir& d) { return d.write(kName, "#!/bin/sh\n", 0644); },
       kOwner, "clipboard_helper_invalid"},
      {"second hard link",
       [](vok_test::TempDir& d) {
         auto p = d.write(kName, "#!/bin/sh\n", 0755);
         std::filesystem::create_hard_link(p, d / "other");
         return p;
       },
       kOwner, "clipboard_helper_invalid"},
      {"another owner",
       [](vok_test::TempDir& d) {
         auto p = d.write(kName, "#!/bin/sh\n", 0755);
         // Root gives the file to 65534, another user tries to give it to root. Changing the owner
         // takes privilege; when it is refused, the empty path goes back to the loop. The group
         // argument -1 leaves the group as it is.
         const uid_t other = ::geteuid() == 0 ? 65534 : 0;
         if (::chown(p.c_str(), other, static_cast<gid_t>(-1)) != 0) return std::filesystem::path();
         return p;
       },
       kOwner, "clipboard_helper_invalid"},
      {"world-writable directory without the sticky bit",
       [](vok_test::TempDir& d) {
         // The file itself is good here; in a 0777 folder other users can rename it away and put
         // their own in its place.
         auto p = d.write("open/drovik-macos-helper", "#!/bin/sh\n", 0755);
         ::chmod((d / "open").c_str(), 0777);
         return p;
       },
       "Helper path crosses a directory writable by an untrusted principal: ",
       "clipboard_helper_invalid"},
      {"missing", [](vok_test::TempDir& d) { return d / kName; }, "", "clipboard_helper_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vok_test::TempDir d;
    const auto path = c.make(d);
    if (path.empty()) {
      ADD_FAILURE() << "could not give the file another owner";
      continue;
    }
    auto id = clip::read_identity(path);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().code(), ErrorCode::action_not_supported);
    EXPECT_EQ(id.error().message(), "The packaged macOS clipboard helper is missing or invalid");
    EXPECT_TRUE(detail_of(id.error()).starts_with(c.detail)) << detail_of(id.error());
    EXPECT_EQ(kind_of(id.error()), c.kind);
    EXPECT_EQ(id.error().delivery(), DeliveryDisposition::not_delivered);
  }
}

TEST_F(ClipboardIdentity, StickyWorldWritableDirectoriesAreTrusted) {
  // With the sticky bit only the owner of the file or folder, or root, can rename or remove an
  // entry; a folder at plain 0777 is refused in the table above.
  auto p = dir.write("shared/drovik-macos-helper", "#!/bin/sh\n", 0755);
  ::chmod((dir / "shared").c_str(), 01777);
  EXPECT_TRUE(clip::read_identity(p));
}

TEST_F(ClipboardIdentity, AnAclEntryForAnotherUserIsRefusedAndOneForOurselvesIsNot) {
  const auto path = good();
  // Builds the attribute's raw value as the kernel takes it: a 4-byte version, then five entries
  // of 8 bytes (tag 2, permissions 2, id 4), 44 bytes in all. The kernel wants the entries in this
  // tag order, and a mask as soon as a named user is present.
  auto acl = [&](std::uint32_t uid) {
    // version 2; user::rwx, user:<uid>:rwx, group::r-x, mask::rwx, other::r-x
    std::string x;
    auto u32 = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) x.push_back(static_cast<char>(v >> (8 * i)));
    };
    auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
      x.push_back(static_cast<char>(tag & 0xff));
      x.push_back(static_cast<char>(tag >> 8));
      x.push_back(static_cast<char>(perm & 0xff));
      x.push_back(static_cast<char>(perm >> 8));
      u32(id);
    };
    u32(2);
    // 0xffffffff marks an entry that names no id; only the second entry carries one.
    entry(0x01, 7, 0xffffffff);
    entry(0x02, 7, uid);
    entry(0x04, 5, 0xffffffff);
    entry(0x10, 7, 0xffffffff);
    entry(0x20, 5, 0xffffffff);
    return x;
  };
  const std::string mine = acl(::geteuid());
  if (::setxattr(path.c_str(), "system.posix_acl_access", mine.data(), mine.size(), 0) != 0)
    GTEST_SKIP() << "this file system keeps no POSIX ACLs";
  // A mask with write sets the group bits: the mode must stay free of group writes to be
  // accepted, so the file is checked by its ACL alone.
  ::chmod(path.c_str(), 0755);
  EXPECT_EQ(clip::acl_has_mutating_allow(path), false);
  // Setting the attribute again replaces the whole list, mask included. No chmod follows this
  // time: on a file with such a list chmod writes its group bits into the mask, and 0755 would
  // take the write right from the named user.
  const std::string theirs = acl(::geteuid() + 4242);
  ASSERT_EQ(::setxattr(path.c_str(), "system.posix_acl_access", theirs.data(), theirs.size(), 0),
            0);
  EXPECT_EQ(clip::acl_has_mutating_allow(path), true);
}

TEST_F(ClipboardIdentity, ExplicitPathMustBeAbsoluteAndAReplacedFileIsNoticed) {
  vok_test::EnvGuard env{"DROVIK_MACOS_HELPER_PATH"};
  env.set("DROVIK_MACOS_HELPER_PATH", "relative/drovik-macos-helper");
  auto relative = clip::discover();
  ASSERT_FALSE(relative);
  EXPECT_EQ(detail_of(relative.error()), "Explicit helper path must be absolute");

  const auto path = good();
  env.set("DROVIK_MACOS_HELPER_PATH", path.string());
  auto id = clip::discover();
  ASSERT_TRUE(id);
  std::filesystem::rename(path, dir / "old");  // kept, so the new file gets another inode
  // Same path, contents and mode as before, so only what the filesystem records about the file
  // itself can give the exchange away.
  good();
  auto again = clip::revalidate(*id);
  ASSERT_FALSE(again);
  EXPECT_EQ(detail_of(again.error()), "Helper filesystem identity changed during launch");
  EXPECT_EQ(kind_of(again.error()), "clipboard_helper_invalid");
}

// ---- the wire protocol, against scripted helpers ----

// A helper script: `body` after draining its standard input (unless `drain` is false). The
// environment is empty, so the scripts use shell built-ins and absolute paths only.
class ClipboardProtocol : public testing::Test {
 protected:
  vok_test::TempDir dir;
  vok_test::EnvGuard env{"DROVIK_MACOS_HELPER_PATH"};

  void helper(const std::string& body, bool drain = true) {
    std::filesystem::remove(dir / kName);
    // cat reads the request to its end before the body answers, which lets the writer finish;
    // without it a large request breaks off, as the last test here shows.
    dir.write(kName, std::string("#!/bin/sh\n") + (drain ? "/bin/cat >/dev/null\n" : "") + body,
              0755);
    env.set("DROVIK_MACOS_HELPER_PATH", (dir / kName).string());
  }
  // A header with the echoed fields and `rest` (the other keys, without braces).
  static std::string header(const std::string& rest,
                            const std::string& token = "$DROVIK_MACOS_HELPER_TOKEN") {
    // The shell, not C++, fills the three %s from its environment and from $1, the operation, so a
    // reply echoes what this launch was given. `rest` becomes part of a single-quoted printf
    // format and must hold neither a percent sign nor a single quote. No line feed is printed:
    // callers add it, which leaves one case free to omit it.
    return "printf '{\"protocol\":\"1\",\"build\":\"%s\",\"token\":\"%s\",\"operation\":\"%s\"," +
           rest + "}' \"$DROVIK_MACOS_HELPER_BUILD\" \"" + token + "\" \"$1\"\n";
  }
};

TEST_F(ClipboardProtocol, ReadsEachKindAndNone) {
  helper(header(R"("payload_len":0,"ok":true,"metadata":{"kind":"none"})") + "printf '\\n'\n");
  auto none = clip::read(drovik_core::ClipboardKind::text, deadline(3000));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());

  // Only the first line feed ends the header.
  helper(header(R"("payload_len":8,"ok":true,"metadata":{"kind":"text"})") +
         "printf '\\nhi\\nthere'\n");
  // The payload is 2 + 1 + 5 = 8 bytes, its own line feed included. The request says automatic;
  // the kind in the metadata picks the alternative.
  auto text = clip::read(drovik_core::ClipboardKind::automatic, deadline(3000));
  ASSERT_TRUE(text) << text.error().message();
  ASSERT_TRUE(text->has_value());
  EXPECT_EQ(std::get<drovik_core::ClipboardText>((*text)->value).text, "hi\nthere");

  helper(header(R"("payload_len":13,"ok":true,"metadata":{"kind":"file_urls"})") +
         "printf '\\n[\"file:///a\"]'\n");
  auto urls = clip::read(drovik_core::ClipboardKind::file_urls, deadline(3000));
  ASSERT_TRUE(urls) << urls.error().message();
  EXPECT_EQ(std::get<drovik_core::ClipboardFileUrls>((*urls)->value).urls,
            std::vector<std::string>{"file:///a"});

  helper(header(R"("payload_len":3,"ok":true,"metadata":{"kind":"image","width":2,"height":1})") +
         "printf '\\nPNG'\n");
  auto image = clip::read(drovik_core::ClipboardKind::image, deadline(3000));
  ASSERT_TRUE(image) << image.error().message();
  const auto& img = std::get<drovik_core::ClipboardImage>((*image)->value);
  // The bytes are handed on without being decoded: these three are no real picture. The metadata
  // names no scale, and 1.0 stands in for it.
  EXPECT_EQ(img.bytes, "PNG");
  EXPECT_EQ(img.width, 2u);
  EXPECT_EQ(img.scale, 1.0);
}

TEST_F(ClipboardProtocol, UnauthenticatedOrMalformedRepliesAreTheProtocolError) {
  struct Case {
    const char* what;
    std::string script;
  };
  // The foreign token has the usual 64 characters, so its content and not its length is refused.
  // `3.0` equals the payload's size but is not written as an integer. 4294967296 is one more than
  // 32 bits hold. The byte sent with kind none agrees with payload_len, so only the kind
  // contradicts it.
  const std::vector<Case> cases = {
      {"payload_len 3 with 4 bytes",
       header(R"("payload_len":3,"ok":true,"metadata":{"kind":"text"})") + "printf '\\nabcd'\n"},
      {"payload_len 3.0",
       header(R"("payload_len":3.0,"ok":true,"metadata":{"kind":"text"})") + "printf '\\nabc'\n"},
      {"another token", header(R"("payload_len":0,"ok":true,"metadata":{"kind":"none"})",
                               "0000000000000000000000000000000000000000000000000000000000000000") +
                            "printf '\\n'\n"},
      {"ok without metadata", header(R"("payload_len":0,"ok":true)") + "printf '\\n'\n"},
      {"kind none with a byte",
       header(R"("payload_len":1,"ok":true,"metadata":{"kind":"none"})") + "printf '\\nx'\n"},
      {"image width beyond 32 bits",
       header(
           R"("payload_len":0,"ok":true,"metadata":{"kind":"image","width":4294967296,"height":1})") +
           "printf '\\n'\n"},
      {"no line feed", header(R"("payload_len":0,"ok":true,"metadata":{"kind":"none"})")},
      {"not JSON", "printf 'hello\\n'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    helper(c.script);
    auto r = clip::read(drovik_core::ClipboardKind::text, deadline(3000));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::app_unresponsive);
    EXPECT_EQ(r.error().message(),
              "macOS clipboard helper returned an invalid authenticated response");
    EXPECT_EQ(kind_of(r.error()), "clipboard_helper_protocol");
    EXPECT_EQ(r.error().delivery(), DeliveryDisposition::unknown);
  }
}

TEST_F(ClipboardProtocol, HeaderLineOfExactly16384BytesIsTheLimit) {
  for (std::size_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    // Everything but the pad, with the token's and build's real lengths.
    const std::string fixed = std::string(R"({"protocol":"1","build":")") +
                              std::string(drovik_macos::input::clipboard_wire::kBuild) +
                              R"(","token":")" + std::string(64, 't') +
                              R"(","operation":"read:text",)" +
                              R"("payload_len":0,"ok":true,"metadata":{"kind":"none","pad":""}})";
    // `fixed` has to be as long as what header() prints around the pad, with 64 't' in place of
    // the token. The assertion keeps the unsigned subtraction below from wrapping.
    ASSERT_LT(fixed.size(), 16384u);
    // With extra 0 the line is 16384 bytes without its line feed and passes; with 1 it is 16385
    // and is refused. The padding sits under an additional metadata key, which the reader accepts.
    const std::string pad(16384 - fixed.size() + extra, 'p');
    helper(header(R"("payload_len":0,"ok":true,"metadata":{"kind":"none","pad":")" + pad + "\"}") +
           "printf '\\n'\n");
    auto r = clip::read(drovik_core::ClipboardKind::text, deadline(3000));
    EXPECT_EQ(bool(r), extra == 0) << (r ? "" : r.error().message());
  }
}

TEST_F(ClipboardProtocol, HelperFailuresAndTheirDelivery) {
  // A failure the helper reports: its code by the table, the default message; a write whose
  // outcome the helper left open becomes delivery_uncertain.
  helper(header(R"("payload_len":0,"ok":false,"error_code":"PERM_DENIED")") +
         "printf '\\n'\nexit 1\n");
  // The helper exits with 1, yet its readable header decides the error; compare the bare `exit 1`
  // further down, which ends as app_unresponsive.
  auto read = clip::read(drovik_core::ClipboardKind::text, deadline(3000));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code(), ErrorCode::perm_denied);
  EXPECT_EQ(read.error().message(), "macOS clipboard helper failed");
  EXPECT_EQ(read.error().delivery(), DeliveryDisposition::unknown);
  auto written = clip::write({drovik_core::ClipboardText{"x"}}, deadline(3000));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().delivery(), DeliveryDisposition::delivery_uncertain);

  helper(
      header(
          R"("payload_len":0,"ok":false,"error_code":"SOMETHING","message":"m","disposition":{"delivery":"not_delivered","retry":"safe"})") +
      "printf '\\n'\n");
  auto stated = clip::clear(deadline(3000));
  ASSERT_FALSE(stated);
  // SOMETHING is not a code the table knows and falls back to action_failed. The header's own
  // message and stated delivery take the place of the defaults.
  EXPECT_EQ(stated.error().code(), ErrorCode::action_failed);
  EXPECT_EQ(stated.error().message(), "m");
  EXPECT_EQ(stated.error().delivery(), DeliveryDisposition::not_delivered);

  // A success without "committed_verified" is no write; the same reply to a read is.
  helper(header(R"("payload_len":0,"ok":true,"metadata":{"kind":"text"})") + "printf '\\n'\n");
  auto unconfirmed = clip::write({drovik_core::ClipboardText{"x"}}, deadline(3000));
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(kind_of(unconfirmed.error()), "clipboard_helper_protocol");
  EXPECT_EQ(unconfirmed.error().delivery(), DeliveryDisposition::delivery_uncertain);
  EXPECT_TRUE(clip::read(drovik_core::ClipboardKind::text, deadline(3000)));

  helper("exit 1\n");
  auto silent = clip::read(drovik_core::ClipboardKind::text, deadline(3000));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().code(), ErrorCode::app_unresponsive);
  EXPECT_TRUE(silent.error().message().starts_with("macOS clipboard helper exited with"))
      << silent.error().message();
}

TEST(ClipboardHeader, AFailuresDispositionIsReadAsDeliverySemanticsOrNotAtAll) {
  // The stated delivery counts only when the object reads whole: both keys, either form of a
  // name, and a retry that agrees with the delivery; anything else leaves it unknown.
  struct Case {
    const char* disposition;
    DeliveryDisposition delivery;
  };
  // The second row uses the object form of both names. Rows three to five each break one rule: no
  // retry, a retry that contradicts the delivery, and a delivery name that is not recognised.
  const std::vector<Case> cases = {
      {R"({"delivery":"not_delivered","retry":"safe"})", DeliveryDisposition::not_delivered},
      {R"({"delivery":{"delivered_verified":null},"retry":{"unsafe":null}})",
       DeliveryDisposition::delivered_verified},
      {R"({"delivery":"not_delivered"})", DeliveryDisposition::unknown},
      {R"({"delivery":"not_delivered","retry":"unsafe"})", DeliveryDisposition::unknown},
      {R"({"delivery":"delivered","retry":"unsafe"})", DeliveryDisposition::unknown},
      {R"({"delivery":"unknown","retry":"unknown"})", DeliveryDisposition::unknown},
      {R"("not_delivered")", DeliveryDisposition::unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disposition);
    auto header = vok_core::json::Value::parse(
        std::string(R"({"protocol":"1","build":")") +
        std::string(drovik_macos::input::clipboard_wire::kBuild) +
        R"(","token":"t","operation":"clear","payload_len":0,"ok":false,"disposition":)" +
        c.disposition + "}");
    // Calls the check directly, without a process: token and operation agree with the header, so
    // the disposition is the only thing that varies.
    auto r = clip::validate_header(header, "t", "clear", 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "macOS clipboard helper failed");
    EXPECT_EQ(r.error().delivery(), c.delivery);
  }
}

TEST_F(ClipboardProtocol, AHelperPastTheWaitLimitIsKilledAndAWriteIsUncertain) {
  // exec puts sleep in the shell's own process, so the kill reaches it; a separate child could
  // outlive the shell and hold the output pipe open.
  helper("exec /bin/sleep 10\n");
  const auto started = std::chrono::steady_clock::now();
  auto cleared = clip::clear(deadline(400));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().code(), ErrorCode::timeout);
  EXPECT_EQ(cleared.error().message(), "macOS clipboard helper timed out");
  EXPECT_EQ(cleared.error().suggestion().value_or(""),
            "The target application may be busy or unresponsive");
  ASSERT_NE(cleared.error().details(), nullptr);
  // The default false makes a missing key fail too. The helper had been started, so the clear may
  // have taken effect and is uncertain, while the read below, which changes nothing, stays
  // unknown.
  EXPECT_EQ(cleared.error().details()->value("helper_dispatched", false), true);
  EXPECT_EQ(cleared.error().delivery(), DeliveryDisposition::delivery_uncertain);

  auto read = clip::read(drovik_core::ClipboardKind::text, deadline(400));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code(), ErrorCode::timeout);
  EXPECT_EQ(read.error().delivery(), DeliveryDisposition::unknown);
}

TEST_F(ClipboardProtocol, NothingStartsWithoutTimeOrWithTooLargeAPayload) {
  // The script makes this file once it has drained its input, so its absence after both calls
  // shows that neither got a helper going.
  const auto marker = dir / "started";
  helper("printf x > " + marker.string() + "\n");
  // 80 ms is refused up front with the deadline's own message; the 400 ms of the test before was
  // enough to launch and ended in the helper's timeout.
  auto late = clip::clear(deadline(80));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "Operation exceeded its deadline");
  // One byte over 64 MiB (64 * 1024 * 1024 = 67,108,864); the size is refused before launch.
  auto big =
      clip::write({drovik_core::ClipboardText{std::string(67'108'865, 'a')}}, deadline(3000));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code(), ErrorCode::invalid_args);
  EXPECT_EQ(big.error().message(), "macOS clipboard helper input exceeds the protocol limit");
  EXPECT_FALSE(std::filesystem::exists(marker));

  // Exactly the limit goes through.
  helper(header(R"("payload_len":0,"ok":true,"metadata":{"delivery":"committed_verified"})") +
         "printf '\\n'\n");
  auto full =
      clip::write({drovik_core::ClipboardText{std::string(67'108'864, 'a')}}, deadline(20000));
  EXPECT_TRUE(full) << full.error().message();
}

TEST_F(ClipboardProtocol, AHelperThatLeavesItsRequestUnreadIsTheWritersError) {
  helper(header(R"("payload_len":0,"ok":true,"metadata":{"delivery":"committed_verified"})") +
             "printf '\\n'\n",
         /*drain=*/false);
  // 4 MiB is far more than a pipe buffers by default, so the writer is still at work when the
  // helper exits and its write breaks; a short text would fit in the buffer and go unnoticed.
  auto r = clip::write({drovik_core::ClipboardText{std::string(4 << 20, 'a')}}, deadline(5000));
  ASSERT_FALSE(r);
  // The reply itself is well formed and claims a verified commit, but the failed write of the
  // request wins over it; what the helper took in is not known, hence the uncertain delivery.
  EXPECT_EQ(r.error().code(), ErrorCode::internal);
  EXPECT_TRUE(r.error().message().starts_with("Clipboard helper writing request: "))
      << r.error().message();
  EXPECT_EQ(r.error().delivery(), DeliveryDisposition::delivery_uncertain);
}

}  // namespace
