#include "framework/components/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "framework/app.h"
#include "framework/components/executable.h"
#include "framework/testing/component_call.h"
#include "framework/testing/fake_app.h"
#include "framework/testing/support.h"
#include "update_server.h"

namespace fs = std::filesystem;
using fw::Json;
using fw::testing::call;
using fw::testing::error_of;
using fw::testing::read_file;

namespace {

std::string fixture(const std::string& name) { return read_file(fs::path(FWC_TESTDATA) / name); }

TEST(SemVer, RejectsMalformedVersions) {
  // Besides missing or extra parts, the list has leading zeros, empty identifiers and a trailing
  // space. Its last entry is 2^64, one more than an unsigned 64-bit number can hold, so it must be
  // refused and not wrap to 0.
  for (const char* bad : {"1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "a.b.c", "",
                          "1.2.3+", "1.2.-3", "1.2.3 ", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(fw::SemVer::parse(bad)) << bad;
  }
  // A leading v is accepted, and the build part after the plus sign stays out of the pre-release
  // identifiers.
  auto v = fw::SemVer::parse("v1.20.3-rc.1+build.7");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->prerelease, (std::vector<std::string>{"rc", "1"}));
}

TEST(SemVer, ComparesByPrecedence) {
  struct Case {
    const char *a, *b;
    int want;  // sign of compare(a, b)
  };
  // The last pair differs by one at the top of the 64-bit range. A comparison through double would
  // round both to the same value and call them equal.
  for (const Case& c : std::initializer_list<Case>{
           {"0.4.2", "0.4.2", 0},
           {"0.4.3", "0.4.2", 1},
           {"0.4.10", "0.4.9", 1},  // numeric, not text, order
           {"0.10.0", "0.9.99", 1},
           {"1.0.0", "0.99.99", 1},
           {"0.4.2", "v0.4.2", 0},
           {"1.0.0+a", "1.0.0+b", 0},   // build metadata does not count
           {"1.0.0", "1.0.0-rc.1", 1},  // a release ranks above its pre-releases
           {"1.0.0-alpha", "1.0.0-alpha.1", -1},
           {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},  // numeric identifiers rank lower
           {"1.0.0-alpha.beta", "1.0.0-beta", -1},
           {"1.0.0-beta.2", "1.0.0-beta.11", -1},
           {"1.0.0-beta.11", "1.0.0-rc.1", -1},
           {"2.0.0-rc.1", "1.9.9", 1},
           {"18446744073709551615.0.0", "18446744073709551614.9.9", 1},
       }) {
    auto a = fw::SemVer::parse(c.a), b = fw::SemVer::parse(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    // Reduces a result to -1, 0 or 1, so the table depends on the sign alone and not on the size
    // of what compare returns.
    auto sign = [](int x) { return (x > 0) - (x < 0); };
    EXPECT_EQ(sign(fw::compare(*a, *b)), c.want) << c.a << " vs " << c.b;
    // The swapped call must give the opposite sign, which catches a rule applied to one side only.
    EXPECT_EQ(sign(fw::compare(*b, *a)), -c.want) << c.b << " vs " << c.a;
  }
}

// Replaces the first `from` in `text` by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  auto pos = text.find(from);
  // Text without `from` comes back unchanged. A case that relies on a replacement would then
  // verify, and its expected error would expose the mismatch.
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
  return text;
}

// Counts from 0, so 1 is the line below the leading comment: the base64 line of a key or signature
// file.
std::string line_of(const std::string& text, int n) {
  std::istringstream in(text);
  std::string line;
  for (int i = 0; i <= n; ++i) std::getline(in, line);
  return line;
}

TEST(Minisign, VerificationTable) {
  const std::string pub = fixture("pub.key"), data = fixture("package.bin"), sig = fixture("package.bin.minisig");
  auto key = fw::parse_minisign_public_key(pub);
  ASSERT_TRUE(key) << key.error();
  auto other_key =
      fw::parse_minisign_public_key(standin::public_key_setting(standin::key_from_seed_hex(standin::kDefaultSeedHex)));
  ASSERT_TRUE(other_key);
  // Another key that claims the configured key's id: the id is not trusted.
  fw::MinisignPublicKey forged = other_key.value();
  // With equal ids the id comparison passes and only the cryptographic check can refuse. That is
  // why the expected error moves from "made with another key" to "does not match the package".
  forged.key_id = key.value().key_id;

  std::string tampered = data;
  // Flips one bit and keeps the length, so a size check alone could not notice it.
  tampered[tampered.size() / 2] ^= 0x01;
  const std::string sig_line = line_of(sig, 1);
  std::string flipped_sig_line = sig_line;
  // Character 40 of the base64 line falls in decoded byte 30 (40 / 4 * 3). The algorithm tag and
  // key id take the first 10 bytes, so the change hits the signature itself and the id still
  // matches.
  flipped_sig_line[40] = flipped_sig_line[40] == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    fw::MinisignPublicKey key;
    std::string signature, data;
    std::string want_error;  // empty: verifies
  };
  // The cuts are placed to reach one check each. The search text with its newline is 17
  // characters, so adding 30 keeps 13 characters of the trusted comment and drops the global
  // signature; the newline also avoids a match inside "untrusted comment:". Taking 8 characters
  // off the 100-character signature line leaves valid base64, but of 69 bytes instead of 74, so it
  // is the length that is wrong.
  const Case cases[] = {
      {"valid", key.value(), sig, data, ""},
      {"valid, signature file in base64", key.value(), standin::base64(sig), data, ""},
      {"valid, legacy unhashed signature", key.value(), fixture("package.bin.legacy.minisig"), data, ""},
      {"tampered package byte", key.value(), sig, tampered, "update signature does not match the package"},
      {"package with a byte appended", key.value(), sig, data + "x", "update signature does not match the package"},
      {"tampered signature byte", key.value(), replaced(sig, sig_line, flipped_sig_line), data,
       "update signature does not match the package"},
      {"altered trusted comment", key.value(), replaced(sig, "reference fixture", "REFERENCE fixture"), data,
       "update signature's trusted comment was altered"},
      {"wrong key", other_key.value(), sig, data, "update signature was made with another key"},
      {"wrong key with the same id", forged, sig, data, "update signature does not match the package"},
      {"truncated: no global signature", key.value(), sig.substr(0, sig.find("\ntrusted comment:") + 30), data,
       "update signature is incomplete"},
      {"truncated signature line", key.value(), replaced(sig, sig_line, sig_line.substr(0, sig_line.size() - 8)), data,
       "update signature is malformed"},
      {"truncated global signature", key.value(), sig.substr(0, sig.size() - 20), data,
       "update signature is malformed"},
      {"bad base64 in the signature line", key.value(), replaced(sig, sig_line.substr(10, 4), "!@#$"), data,
       "update signature is malformed"},
      {"bad base64 of the whole file", key.value(), "%%%not-base64%%%", data,
       "update signature is not a minisign signature"},
      {"empty", key.value(), "", data, "update signature is not a minisign signature"},
  };
  for (const Case& c : cases) {
    auto r = fw::verify_minisign(c.key, c.signature, c.data);
    if (c.want_error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    } else {
      // Stops the test here, because the next line reads an error that a successful result would
      // not have.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.want_error) << c.name;
    }
  }
  // Success returns the text of the trusted comment, which the version and file lookups below take
  // as input.
  EXPECT_EQ(fw::verify_minisign(key.value(), sig, data).value(), "reference fixture");
}

TEST(Minisign, TheTrustedCommentNamesOneVersion) {
  // Fields are separated by tabs and a name counts only at the start of a field, so
  // "file:version:1.3.0" is a file field and names no version. Two version fields or an empty one
  // also give nothing, so there is no choice to make between conflicting values.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"timestamp:1767225600\tfile:quillory-1.3.0.tar.gz\tversion:1.3.0", "1.3.0"},
      {"version:2.0.0-rc.1", "2.0.0-rc.1"},
      {"timestamp:1767225600\tfile:quillory-1.3.0.tar.gz", std::nullopt},
      {"file:version:1.3.0", std::nullopt},
      {"version:1.3.0\tversion:1.1.0", std::nullopt},
      {"version:", std::nullopt},
      {"reference fixture", std::nullopt},
  };
  for (const auto& [comment, version] : cases) EXPECT_EQ(fw::version_in_trusted_comment(comment), version) << comment;
}

TEST(Minisign, TheTrustedCommentNamesOneFile) {
  // The same rules as for the version: one non-empty file field gives a name, while a missing,
  // repeated or empty one gives nothing.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"timestamp:1767225600\tfile:quillory_1.3.0_linux-x86_64.tar.gz\tversion:1.3.0",
       "quillory_1.3.0_linux-x86_64.tar.gz"},
      {"timestamp:1767225600\tversion:1.3.0", std::nullopt},
      {"file:a.tar.gz\tfile:b.tar.gz", std::nullopt},
      {"file:", std::nullopt},
  };
  for (const auto& [comment, file] : cases) EXPECT_EQ(fw::file_in_trusted_comment(comment), file) << comment;
  // The name is the last part of the URL's path, without the query. It has to equal the file in
  // the trusted comment, so percent escapes are decoded first: "c%5Fd.tar.gz" becomes
  // "c_d.tar.gz". A path that ends in a slash has no name and yields an empty string.
  EXPECT_EQ(fw::package_file_name("https://h/releases/quillory_1.3.0_linux-x86_64.tar.gz?x=1"),
            "quillory_1.3.0_linux-x86_64.tar.gz");
  EXPECT_EQ(fw::package_file_name("https://h/a%20b/c%5Fd.tar.gz"), "c_d.tar.gz");
  EXPECT_EQ(fw::package_file_name("https://h/dir/"), "");
}

TEST(Minisign, ParsesPublicKeysInEachForm) {
  const std::string pub = fixture("pub.key");
  auto key = fw::parse_minisign_public_key(pub);
  ASSERT_TRUE(key) << key.error();
  // The key may be given as the whole key file, as that file in base64, or as its key line alone;
  // all three must lead to the same key and id.
  for (const std::string& form : {standin::base64(pub), line_of(pub, 1)}) {
    auto same = fw::parse_minisign_public_key(form);
    ASSERT_TRUE(same) << form;
    EXPECT_EQ(same.value().key, key.value().key);
    EXPECT_EQ(same.value().key_id, key.value().key_id);
  }
  for (const std::string& bad :
       {std::string("RWQ"), std::string("untrusted comment: key\n"), std::string("not base64!"),
        replaced(pub, "RWRm", "RURm") /* a signature's algorithm tag */, std::string()}) {
    EXPECT_FALSE(fw::parse_minisign_public_key(bad)) << bad;
  }
}

// ---- install --------------------------------------------------------------

struct Entry {
  std::string name;
  // Folders and links are written without data; the default suits the common case, a file.
  mode_t type = AE_IFREG;
  std::string contents;  // a link's target for AE_IFLNK
};

// Builds a package in memory entry by entry, so a test can make archives with links, folders or
// several files.
std::string tar_gz(const std::vector<Entry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // libarchive hands compressed blocks to this callback, and `out` reaches it through the client
  // data pointer because a lambda used as a C callback cannot capture. It has to return the number
  // of bytes it took; a smaller count would count as a short or failed write.
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* o, const void* d, size_t n) -> la_ssize_t {
        static_cast<std::string*>(o)->append(static_cast<const char*>(d), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const Entry& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, 0755);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.contents.c_str());
    // The size goes into the header ahead of the data, so it must be set before the header is
    // written. A link keeps its target in the header and has size 0.
    archive_entry_set_size(entry, e.type == AE_IFREG ? static_cast<la_int64_t>(e.contents.size()) : 0);
    archive_write_header(a, entry);
    if (e.type == AE_IFREG) archive_write_data(a, e.contents.data(), e.contents.size());
    archive_entry_free(entry);
  }
  // Closing flushes the last compressed block and the end of the archive into `out`, so the string
  // is complete only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A temporary install folder holding a copy of a real executable.
class InstallFolder {
 public:
  fs::path dir = fw::testing::make_temp_dir();
  // Built from `dir`, so it must stay declared after it.
  fs::path installed = dir / "app";
  // Two small real programs serve as the old and the new version; telling them apart by content
  // works only while their bytes differ.
  const std::string old_bytes = read_file("/bin/true");
  const std::string new_bytes = read_file("/bin/false");

  InstallFolder() {
    fs::copy_file("/bin/true", installed);
    ::chmod(installed.c_str(), 0755);
  }
  // A test may have taken away write permission on the folder. It is restored first, since
  // otherwise a user other than root could not delete the contents.
  ~InstallFolder() {
    ::chmod(dir.c_str(), 0700);
    fs::remove_all(dir);
  }
  // The inode number shows whether the path still leads to the same file: a rename over it changes
  // the number, while rewriting in place keeps it.
  ino_t inode() const {
    struct stat st {};
    ::lstat(installed.c_str(), &st);
    return st.st_ino;
  }
  // Sorted because directory iteration has no fixed order. Comparing the whole listing with
  // {"app"} also finds temporary files that an install left behind.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Enough for install alone: the version to compare with and the file to replace. Endpoints and
  // key are added by the tests that use the network.
  fw::UpdaterOptions options() const {
    fw::UpdaterOptions o;
    o.current_version = "1.2.3";
    o.install_path = installed;
    return o;
  }
};

// Fills in the versions only. These tests pass the package bytes straight to install, while
// signature errors are tested where they arise, in download.
fw::UpdateInfo update_to(const std::string& version) {
  fw::UpdateInfo info;
  info.version = version;
  info.current_version = "1.2.3";
  return info;
}

TEST(UpdaterInstall, ReplacesTheExecutableAtomically) {
  InstallFolder folder;
  // If the two programs were equal, the content checks below would pass without an install.
  ASSERT_NE(folder.old_bytes, folder.new_bytes);
  const ino_t before = folder.inode();
  // Stands in for the running process, which keeps the file it started from.
  std::ifstream running(folder.installed, std::ios::binary);

  auto s = fw::Updater(folder.options()).install(update_to("1.3.0"), standin::make_package("app", folder.new_bytes));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(read_file(folder.installed), folder.new_bytes);
  EXPECT_NE(folder.inode(), before);  // a new file renamed over the old one, not rewritten in place
  // The stream was opened before the install and is read only now. It must still give the old
  // bytes, because an open file outlives the rename that takes its name away.
  std::stringstream still;
  still << running.rdbuf();
  EXPECT_EQ(still.str(), folder.old_bytes);
  struct stat st {};
  ::stat(folder.installed.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(folder.listing(), std::vector<std::string>{"app"});
}

TEST(UpdaterInstall, ReplacesTheFileALinkPointsAt) {
  InstallFolder folder;
  fs::create_symlink(folder.installed, folder.dir / "link");
  auto o = folder.options();
  o.install_path = folder.dir / "link";
  // Replacing the link itself would leave the real file old, so the link has to be followed first.
  // The package also has a folder entry before the program, which must not count as a second file.
  auto s =
      fw::Updater(o).install(update_to("1.3.0"), tar_gz({{"bin", AE_IFDIR}, {"bin/app", AE_IFREG, folder.new_bytes}}));
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(fs::is_symlink(folder.dir / "link"));
  EXPECT_EQ(read_file(folder.installed), folder.new_bytes);
}

TEST(UpdaterInstall, LeavesTheExecutableUntouchedOnAnyFailure) {
  // One folder serves all cases, since each of them has to leave it exactly as it was.
  InstallFolder folder;
  const std::string good = standin::make_package("app", folder.new_bytes);
  struct Case {
    const char* name;
    std::string version, package, want;
    // Changes the options for one case; empty keeps the defaults.
    std::function<void(fw::UpdaterOptions&)> adjust;
  };
  // The first three cases hold a good package, so only the version can stop them; "latest" does
  // not parse and therefore counts as not newer. The archive cases cover raw program bytes, a
  // package cut in half, and contents other than one non-empty regular file. `want` is a part of
  // the message, looked for behind the common prefix.
  const Case cases[] = {
      {"same version", "1.2.3", good, "it is not newer than the installed version 1.2.3", {}},
      {"older version", "1.2.2", good, "it is not newer", {}},
      {"unparsable version", "latest", good, "it is not newer", {}},
      {"not an archive", "1.3.0", folder.new_bytes, "update package is damaged", {}},
      {"cut-off archive", "1.3.0", good.substr(0, good.size() / 2), "update package is damaged", {}},
      {"two files",
       "1.3.0",
       tar_gz({{"app", AE_IFREG, "a"}, {"other", AE_IFREG, "b"}}),
       "update package holds more than one file",
       {}},
      {"a symbolic link",
       "1.3.0",
       tar_gz({{"app", AE_IFLNK, "/bin/sh"}}),
       "update package entry app is not a regular file",
       {}},
      {"only a folder", "1.3.0", tar_gz({{"bin", AE_IFDIR}}), "update package holds no executable", {}},
      {"empty executable", "1.3.0", tar_gz({{"app", AE_IFREG, ""}}), "update package holds an empty executable", {}},
      {"missing install target", "1.3.0", good, "is not a file",
       [&](fw::UpdaterOptions& o) { o.install_path = folder.dir / "gone"; }},
  };
  // Compared after each case, because a file replaced by a copy with the same bytes would pass the
  // content check.
  const ino_t before = folder.inode();
  for (const Case& c : cases) {
    auto o = folder.options();
    // Calling an empty std::function throws, hence the test.
    if (c.adjust) c.adjust(o);
    auto s = fw::Updater(o).install(update_to(c.version), c.package);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(s.error().starts_with("Failed to install update " + c.version + ": ")) << s.error();
    EXPECT_NE(s.error().find(c.want), std::string::npos) << c.name << ": " << s.error();
    EXPECT_EQ(read_file(folder.installed), folder.old_bytes) << c.name;
    EXPECT_EQ(folder.inode(), before) << c.name;
    EXPECT_EQ(folder.listing(), std::vector<std::string>{"app"}) << c.name;
  }
}

// Runs the install as a user who cannot write the folder (root may write anywhere).
std::string install_without_write_access(const InstallFolder& folder, const std::string& package) {
  // An ordinary user is stopped by mode 0555. Root ignores the mode, so below a child process
  // gives up its rights and runs the install.
  if (::geteuid() != 0) {
    ::chmod(folder.dir.c_str(), 0555);
    auto s = fw::Updater(folder.options()).install(update_to("1.3.0"), package);
    ::chmod(folder.dir.c_str(), 0700);
    return s.error();
  }
  ::chmod(folder.dir.c_str(), 0755);
  // Mode 0755 lets the other user enter the folder and read the file, but not create or rename
  // anything in it.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  // Giving up root cannot be undone, so it happens in a child, and the test process stays able to
  // clean up. The pipe brings the child's error message back.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Sent back as it is when the ids cannot be changed, so the caller's comparison fails with a
    // readable reason.
    std::string out = "cannot drop privileges";
    // The group goes first: once the user id is changed, the process no longer has the right to
    // change its group.
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      out = fw::Updater(folder.options()).install(update_to("1.3.0"), package).error();
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // Reads until end of file, which comes only when all write ends are closed; that is why the
  // parent closed its own before this loop. Reading ahead of waitpid also means the child cannot
  // block on a full pipe while the parent waits for it.
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  ::chmod(folder.dir.c_str(), 0700);
  return out;
}

TEST(UpdaterInstall, AnUnwritableFolderFailsWithAClearMessage) {
  InstallFolder folder;
  const ino_t before = folder.inode();
  std::string error = install_without_write_access(folder, standin::make_package("app", folder.new_bytes));
  // The whole message is compared, since it must tell the user which folder is the obstacle and
  // what to do instead.
  EXPECT_EQ(error, "Failed to install update 1.3.0: " + folder.dir.string() +
                       " is not writable, so app must be updated the way it was installed");
  EXPECT_EQ(read_file(folder.installed), folder.old_bytes);
  EXPECT_EQ(folder.inode(), before);
  EXPECT_EQ(folder.listing(), std::vector<std::string>{"app"});
}

TEST(UpdaterInstall, TargetsTheRunningExecutableOrTheAppImageItRunsFrom) {
  // mountinfo as the kernel writes it for an AppImage's FUSE mount.
  const std::string mountinfo =
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "90 22 0:51 / /tmp/.mount_Appxyz ro,nosuid - fuse.App.AppImage App.AppImage ro,user_id=1000\n"
      "91 22 0:52 / /tmp/.mount_Other\\040dir ro - fuse.Other.AppImage /opt/Other.AppImage ro\n";
  struct Case {
    const char* name;
    // Filled in the order executable path, APPIMAGE, APPDIR, mountinfo text.
    fw::ExecutableFacts facts;
    std::string want;
  };
  // The AppImage is the target only if the executable lies below APPDIR, APPDIR is a mount point,
  // and that mount belongs to the file in APPIMAGE. The first mount names App.AppImage, so
  // /home/u/App.AppImage is accepted and Evil.AppImage is not. In mountinfo a space is written as
  // \040 and must be decoded before paths are compared. The kernel adds " (deleted)" to the
  // executable's link once its file is gone, and that suffix is removed.
  const Case cases[] = {
      {"no AppImage", {.exe = "/usr/bin/app"}, "/usr/bin/app"},
      {"replaced while running", {.exe = "/usr/bin/app (deleted)"}, "/usr/bin/app"},
      {"runs from the AppImage's mount",
       {"/tmp/.mount_Appxyz/usr/bin/app", "/home/u/App.AppImage", "/tmp/.mount_Appxyz", mountinfo},
       "/home/u/App.AppImage"},
      {"a mount point with a space, named by its source",
       {"/tmp/.mount_Other dir/usr/bin/app", "/opt/Other.AppImage", "/tmp/.mount_Other dir/", mountinfo},
       "/opt/Other.AppImage"},
      {"inherited from another AppImage's process",
       {"/usr/bin/app", "/home/u/Editor.AppImage", "/tmp/.mount_Editor", mountinfo},
       "/usr/bin/app"},
      {"APPDIR is no mount", {"/tmp/x/usr/bin/app", "/home/u/App.AppImage", "/tmp/x", mountinfo}, "/tmp/x/usr/bin/app"},
      {"the mount is another AppImage's",
       {"/tmp/.mount_Appxyz/usr/bin/app", "/home/u/Evil.AppImage", "/tmp/.mount_Appxyz", mountinfo},
       "/tmp/.mount_Appxyz/usr/bin/app"},
      {"no APPDIR", {"/usr/bin/app", "/home/u/App.AppImage", "", mountinfo}, "/usr/bin/app"},
      {"a relative APPIMAGE",
       {"/tmp/.mount_Appxyz/usr/bin/app", "App.AppImage", "/tmp/.mount_Appxyz", mountinfo},
       "/tmp/.mount_Appxyz/usr/bin/app"},
  };
  for (const Case& c : cases) EXPECT_EQ(fw::launched_executable(c.facts), c.want) << c.name;

  // An inherited APPIMAGE does not move what this process updates.
  fw::UpdaterOptions o;
  ::setenv("APPIMAGE", "/opt/App.AppImage", 1);
  ::setenv("APPDIR", "/tmp", 1);
  EXPECT_EQ(fw::Updater(o).install_target(), fs::canonical("/proc/self/exe"));
  ::unsetenv("APPIMAGE");
  ::unsetenv("APPDIR");
  // A configured path wins over the running executable and is returned as given.
  o.install_path = "/somewhere/app";
  EXPECT_EQ(fw::Updater(o).install_target(), "/somewhere/app");
}

// A copy the app must not replace is told so before anything is fetched.
TEST(UpdaterInstall, ACopyManagedElsewhereIsNotUpdatedByTheApp) {
  InstallFolder folder;
  fs::create_symlink(folder.installed, folder.dir / "link");
  // Collects the paths the package query receives, to show that the link was resolved before
  // asking.
  std::vector<fs::path> asked;
  struct Case {
    const char* name;
    std::optional<std::string> owner;
    bool writable;
    fs::path prefix;
    // The reason the app must not replace this copy, or nothing if it may update itself.
    std::optional<std::string> want;
  };
  // The messages use the resolved path, and the temporary folder may itself be reached through a
  // link, so the expected text is built from the canonical path too.
  const std::string app = fs::canonical(folder.installed).string();
  const Case cases[] = {
      {"a copy of the user's own", std::nullopt, true, "/usr", std::nullopt},
      {"owned by a package", "quillory", true, {}, app + " belongs to the package quillory"},
      {"its folder is not writable",
       std::nullopt,
       false,
       {},
       fs::path(app).parent_path().string() + " is not writable"},
      {"inside the install prefix", std::nullopt, true, fs::path(app).parent_path().parent_path(),
       app + " is installed in " + fs::path(app).parent_path().parent_path().string() + " by its package"},
  };
  for (const Case& c : cases) {
    auto o = folder.options();
    o.install_path = folder.dir / "link";
    o.install_prefix = c.prefix;
    // The probes replace the questions to the package manager and the file system, so ownership
    // and write access can be set per case without installing a package or changing modes.
    o.probe.package_owner = [&](const fs::path& p) {
      asked.push_back(p);
      return c.owner;
    };
    o.probe.can_replace = [&](const fs::path&) { return c.writable; };
    EXPECT_EQ(fw::Updater(o).managed_elsewhere(), c.want) << c.name;
  }
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), fs::canonical(folder.installed)) << "the package manager is asked of the resolved path";

  // The real query: dpkg knows its own program, and not a file of ours.
  EXPECT_EQ(fw::dpkg_package_owner("/usr/bin/dpkg"), "dpkg");
  // No package owns the temporary copy, and that is reported as nothing and not as an empty name.
  EXPECT_EQ(fw::dpkg_package_owner(folder.installed), std::nullopt);
  EXPECT_EQ(fw::Updater(folder.options()).managed_elsewhere(), std::nullopt) << "a temporary copy updates itself";
}

// ---- against the update stand-in ------------------------------------------

class UpdaterTest : public ::testing::Test {
 protected:
  InstallFolder folder;
  standin::SigningKey key = standin::key_from_seed_hex(standin::kDefaultSeedHex);
  // Declared last because its initializer uses `key` and, through release(), the bytes held by
  // `folder`; members are built in the order they are declared.
  standin::UpdateServer server{key, release()};

  standin::Release release(standin::Fault fault = standin::Fault::none) const {
    return {.version = "1.3.0", .fault = fault, .executable = folder.new_bytes};
  }
  // A port above 0 means the server is listening. A fatal failure here keeps the test body from
  // running against no server.
  void SetUp() override { ASSERT_GT(server.start(), 0); }

  fw::UpdaterOptions options() const {
    fw::UpdaterOptions o = folder.options();
    o.endpoints = {server.manifest_url()};
    o.pubkey = standin::public_key_setting(key);
    o.target = "linux-x86_64";
    o.ca_file = server.certificate_path();
    return o;
  }
  // `what` goes into the message because a failure is reported at these lines and not at the
  // caller's.
  void expect_untouched(const char* what) {
    EXPECT_EQ(read_file(folder.installed), folder.old_bytes) << what;
    EXPECT_EQ(folder.listing(), std::vector<std::string>{"app"}) << what;
  }
};

TEST_F(UpdaterTest, ChecksDownloadsVerifiesAndInstalls) {
  EXPECT_EQ(standin::public_key_setting(key).size(), 152u);
  fw::Updater updater(options());
  // The result has two layers: an error if the check failed, otherwise an optional that is empty
  // when there is nothing newer. Both are tested before the info is read.
  auto found = updater.check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found.value());
  const fw::UpdateInfo& info = *found.value();
  EXPECT_EQ(info.version, "1.3.0");
  EXPECT_EQ(info.current_version, "1.2.3");
  EXPECT_EQ(info.body, "Test release");
  EXPECT_EQ(info.date, "2026-01-01T00:00:00Z");

  // Returns the verified package in memory; the folder must stay unchanged until install is
  // called.
  auto bytes = updater.download(info);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(bytes.value(), server.package());
  expect_untouched("after the download");
  ASSERT_TRUE(updater.install(info, bytes.value()));
  EXPECT_EQ(read_file(folder.installed), folder.new_bytes);
  EXPECT_EQ(folder.listing(), std::vector<std::string>{"app"});
}

TEST_F(UpdaterTest, NoUpdateWhenNotNewer) {
  // 2.0.0-rc.1 counts as newer than 1.3.0 although it is a pre-release, because the major number
  // decides first.
  for (const char* current : {"1.3.0", "1.3.1", "2.0.0-rc.1"}) {
    auto o = options();
    o.current_version = current;
    auto r = fw::Updater(o).check();
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r.value()) << current;
  }
  // Here the server itself offers nothing, and that too is a successful check with an empty
  // result.
  server.set_release({.version = "1.3.0", .no_update = true});
  auto r = fw::Updater(options()).check();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r.value());
  // Checking reads the manifest only; the package is not fetched until download.
  EXPECT_EQ(server.package_requests(), 0);
}

TEST_F(UpdaterTest, RefusesWhatDoesNotVerifyOrArrivesIncomplete) {
  struct Case {
    const char* name;
    standin::Release release;
    std::string want;  // prefix of the error
    // Long by default, so that only the stalled case, which sets 1 s, can run into this limit.
    std::chrono::seconds stall{60};
  };
  standin::Release slow = release(standin::Fault::slow);
  slow.slow_pause = std::chrono::milliseconds(10'000);
  // In the last three cases the signature is valid for the bytes, but its trusted comment names
  // another version or file than the manifest offers. Without that comparison a manifest could
  // present a genuine 1.1.0 package as 1.3.0 and so move users back to an old version.
  const Case cases[] = {
      {"tampered package", release(standin::Fault::tamper),
       "Update rejected: update signature does not match the package"},
      {"bad signature", release(standin::Fault::bad_signature),
       "Update rejected: update signature does not match the package"},
      {"broken download", release(standin::Fault::broken), "Update download failed: "},
      {"stalled download", slow, "Update download failed: no data received for 1 s", std::chrono::seconds(1)},
      {"an older signed package offered as newer",
       {.version = "1.3.0", .signed_version = "1.1.0"},
       "Update rejected: its signature is for version 1.1.0, not 1.3.0"},
      {"another platform's package offered as this one's",
       {.version = "1.3.0", .signed_file = "app_1.3.0_linux-aarch64.tar.gz"},
       "Update rejected: its signature is for the file app_1.3.0_linux-aarch64.tar.gz, not "
       "app_1.3.0_linux-x86_64.tar.gz"},
      {"another file's signature",
       {.version = "1.3.0", .signed_file = "other.tar.gz"},
       "Update rejected: its signature is for the file other.tar.gz, not app_1.3.0_linux-x86_64.tar.gz"},
  };
  for (const Case& c : cases) {
    server.set_release(c.release);
    auto o = options();
    o.timeouts.stall = c.stall;
    fw::Updater updater(o);
    auto info = updater.check();
    // The check succeeds in each of these cases; the fault shows only when the package is
    // downloaded.
    ASSERT_TRUE(info && info.value()) << c.name;
    auto bytes = updater.download(*info.value());
    ASSERT_FALSE(bytes) << c.name;
    EXPECT_TRUE(bytes.error().starts_with(c.want)) << c.name << ": " << bytes.error();
    expect_untouched(c.name);
  }

  // Signed by a key other than the configured one.
  server.set_release(release());
  // The check does not look at the key, so it still finds the update, and the key mismatch appears
  // in download.
  auto o = options();
  o.pubkey = fixture("pub.key");
  auto wrong_key = fw::Updater(o).download(*fw::Updater(o).check().value());
  EXPECT_EQ(wrong_key.error(), "Update rejected: update signature was made with another key");
  expect_untouched("wrong key");
}

TEST_F(UpdaterTest, ASlowDownloadThatKeepsMovingCompletes) {
  standin::Release slow = release(standin::Fault::slow);
  // The server pauses again and again, but each pause is far shorter than the time allowed without
  // data. The limit applies to silence and not to the length of the whole download.
  slow.slow_pause = std::chrono::milliseconds(200);
  server.set_release(slow);
  fw::Updater updater(options());
  auto info = updater.check();
  ASSERT_TRUE(info && info.value());
  auto bytes = updater.download(*info.value());
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(bytes.value(), server.package());
}

TEST_F(UpdaterTest, ExitCancelsADownloadUnderWay) {
  standin::Release slow = release(standin::Fault::slow);
  // Longer than the 5 s allowed below, so a download that merely waited for the next data would
  // miss the limit.
  slow.slow_pause = std::chrono::milliseconds(10'000);
  server.set_release(slow);
  fw::testing::FakeApp app;
  fw::UpdaterComponent component(options());
  component.setup(app);
  auto info = component.updater()->check();
  ASSERT_TRUE(info && info.value()) << (info ? "no update" : info.error());

  const auto started = std::chrono::steady_clock::now();
  // Starts as a failure with its own text, which the download thread overwrites. It is read only
  // after the join, so the two threads do not touch it at the same time.
  fw::Result<std::string> bytes = fw::Result<std::string>::fail("not run");
  std::thread download([&] { bytes = component.updater()->download(*info.value()); });
  // Lets the download get under way, so that the exit event interrupts a transfer and does not
  // come before it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  fw::RunEvent exit{fw::RunEvent::Kind::Exit};
  component.on_run_event(app, exit);
  download.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), "Update download failed: cancelled because the app is exiting");
  EXPECT_FALSE(component.updater()->check()) << "nothing new starts once the app exits";
  expect_untouched("cancelled");
}

TEST_F(UpdaterTest, FailsOverEndpointsAndReportsFailures) {
  // Starting and stopping a server yields a port that was free a moment ago and that refuses
  // connections now.
  standin::UpdateServer closed(key, {});
  int dead_port = closed.start();
  closed.stop();  // nothing listens there now
  auto o = options();
  // The dead endpoint comes first, so the check can succeed only by going on to the second.
  o.endpoints.insert(o.endpoints.begin(), "https://127.0.0.1:" + std::to_string(dead_port) + "/releases/latest.json");
  auto r = fw::Updater(o).check();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r.value());

  // With the dead endpoint alone there is nothing to fall back on, and the failure is reported.
  o.endpoints = {o.endpoints.front()};
  auto failed = fw::Updater(o).check();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Update check failed: ")) << failed.error();

  // The manifest arrives and is valid but lists another platform, so the error differs from that
  // of a failed check.
  server.set_release({.version = "1.3.0", .target = "linux-riscv64"});
  EXPECT_EQ(fw::Updater(options()).check().error(), "Update manifest has no package for linux-x86_64");
}

// What is fetched decides what runs next: plain http is never asked, and a
// server whose certificate is not trusted is not believed.
TEST_F(UpdaterTest, OnlyHttpsFromATrustedServer) {
  auto o = options();
  std::string plain = server.manifest_url();
  // Replaces the first 5 characters, "https", and leaves host, port and path as they were.
  plain.replace(0, 5, "http");
  o.endpoints = {plain};
  EXPECT_EQ(fw::Updater(o).check().error(), "Update check failed: not an https URL: " + plain);
  EXPECT_EQ(server.manifest_requests(), 0);

  o = options();
  o.ca_file.clear();  // the system's certificates, which do not know the stand-in's
  EXPECT_TRUE(fw::Updater(o).check().error().starts_with("Update check failed: ")) << "untrusted certificate";

  // The info comes from a proper check and only its URL is changed afterwards. Download must
  // therefore apply the https rule itself and not rely on check having done so.
  fw::UpdateInfo info = *fw::Updater(options()).check().value();
  info.url.replace(0, 5, "http");
  EXPECT_EQ(fw::Updater(options()).download(info).error(), "Update download failed: not an https URL: " + info.url);
  EXPECT_EQ(server.package_requests(), 0);
}

// Copying or dumping a deeply nested value recurses once per level.
TEST_F(UpdaterTest, RefusesAManifestNestedTooDeeply) {
  // nested(2) gives "[[]]": as many opening as closing brackets, so the text is well-formed JSON
  // at any depth.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The two depths show that there is a limit and that it leaves room for ordinary manifests.
  server.set_release({.version = "1.3.0", .extra_member = nested(50)});
  EXPECT_TRUE(fw::Updater(options()).check()) << "a nesting a manifest may have";
  server.set_release({.version = "1.3.0", .extra_member = nested(100000)});
  EXPECT_EQ(fw::Updater(options()).check().error(), "Update manifest is invalid");
}

TEST_F(UpdaterTest, ComponentAnswersUnsupportedForAManagedCopyBeforeAnyDownload) {
  // Created before the component, so that whatever setup and the command log is captured.
  fw::testing::LogCapture log;
  fw::testing::FakeApp app{fw::testing::Tasks::Threads};
  auto o = options();
  o.probe.package_owner = [](const fs::path&) { return std::optional<std::string>("quillory"); };
  fw::UpdaterComponent component(o);
  component.setup(app);
  auto checked = call(component, app, "check");
  ASSERT_TRUE(checked.ok) << error_of(checked);
  const std::string why = fs::canonical(folder.installed).string() + " belongs to the package quillory";
  // A managed copy is a successful answer with a reason and not an error, so the caller can tell
  // it from a failed check.
  EXPECT_EQ(checked.value, (Json{{"unsupported", why}}));
  EXPECT_EQ(server.manifest_requests(), 0);
  EXPECT_EQ(server.package_requests(), 0);
  EXPECT_NE(log.text().find("[UPDATER] Updates are managed outside the app: " + why), std::string::npos);
  expect_untouched("a managed copy");
}

TEST_F(UpdaterTest, ComponentCommands) {
  fw::testing::FakeApp app{fw::testing::Tasks::Threads};
  fw::UpdaterComponent component(options());
  component.setup(app);

  auto checked = call(component, app, "check");
  ASSERT_TRUE(checked.ok) << error_of(checked);
  EXPECT_EQ(checked.value["version"], "1.3.0");
  EXPECT_EQ(checked.value["currentVersion"], "1.2.3");
  EXPECT_EQ(checked.value["body"], "Test release");
  EXPECT_EQ(checked.value["date"], "2026-01-01T00:00:00Z");
  // The check stores the found update in the app's resource table, and the later commands refer to
  // it by this id.
  auto rid = checked.value["rid"].get<std::uint64_t>();

  // Install needs the bytes of an earlier download, and none has been made for this update yet.
  EXPECT_EQ(error_of(call(component, app, "install", {{"rid", rid}})), "Update 1.3.0 has not been downloaded");
  EXPECT_EQ(error_of(call(component, app, "download_and_install", {{"rid", rid + 100}})),
            "Update with resource id " + std::to_string(rid + 100) + " not found");
  // A valid id of another type must be refused too, and not be taken for an update.
  auto other = app.resources().add(std::make_shared<int>(5));
  EXPECT_FALSE(call(component, app, "download", {{"rid", other}}).ok);

  auto done = call(component, app, "download_and_install", {{"rid", rid}});
  ASSERT_TRUE(done.ok) << error_of(done);
  // Success carries no value; the replaced file is the result.
  EXPECT_EQ(done.value, nullptr);
  EXPECT_EQ(read_file(folder.installed), folder.new_bytes);
}

TEST_F(UpdaterTest, ComponentReportsATamperedPackageAndInstallsNothing) {
  fw::testing::LogCapture log;
  server.set_release(release(standin::Fault::tamper));
  fw::testing::FakeApp app{fw::testing::Tasks::Threads};
  fw::UpdaterComponent component(options());
  component.setup(app);
  auto checked = call(component, app, "check");
  ASSERT_TRUE(checked.ok) << error_of(checked);
  // The combined command has to stop at the rejected download and pass on its message unchanged.
  auto done = call(component, app, "download_and_install", {{"rid", checked.value["rid"]}});
  EXPECT_EQ(error_of(done), "Update rejected: update signature does not match the package");
  expect_untouched("tampered, through the component");
  EXPECT_NE(log.text().find("[UPDATER] Update 1.3.0 not installed: Update rejected"), std::string::npos)
      << "the reason reaches the app's log, not only standard output";
}

// The stand-in's own program, as the end-to-end tests run it.
class StandinProcess {
 public:
  // Starts the server with its standard output tied to a pipe. If the pipe or the fork fails no
  // child is recorded, so line() returns an empty string and the destructor has no process to
  // stop.
  explicit StandinProcess(std::vector<std::string> args) {
    args.insert(args.begin(), UPDATE_SERVER_BIN);
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      // execv wants a list of pointers that ends in null. They point into the strings of `args`,
      // which must not change after this.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has just closed its write end, so reading reports end of file once the child is
    // gone instead of waiting forever.
    out_ = ::fdopen(fds[0], "r");
  }
  ~StandinProcess() {
    // A pid of -1 must not reach kill, where it would address every process the user may signal.
    // waitpid then collects the child, so it does not remain as a zombie.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) ::fclose(out_);
  }
  // Blocks until the child prints a line, which also makes it the way to wait for start-up.
  // Returns an empty string at end of file, for example when the program could not be executed.
  std::string line() {
    char buf[1024] = {};
    if (!out_ || !std::fgets(buf, sizeof buf, out_)) return "";
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

TEST(UpdateStandin, ServesSignedUpdatesFromItsCommandLine) {
  // The temporary process lives until the end of this statement, so it is stopped and collected
  // right after its line is read.
  std::string pubkey = StandinProcess({"--print-pubkey"}).line();
  EXPECT_EQ(pubkey, standin::public_key_setting(standin::key_from_seed_hex(standin::kDefaultSeedHex)));

  struct Case {
    const char* fault;  // empty: none
    // `offered` is whether the check finds an update, `installed` whether the file is replaced in
    // the end.
    bool offered, installed;
  };
  for (const Case& c : {Case{"", true, true}, Case{"--tamper", true, false}, Case{"--bad-signature", true, false},
                        Case{"--broken", true, false}, Case{"--no-update", false, false}}) {
    // A new folder for each round, because the first one replaces the executable. It is declared
    // before the server, so the server stops before the folder is deleted.
    InstallFolder folder;
    std::vector<std::string> args = {"--version", "1.3.0", "--target", "linux-test", "--executable", "/bin/false"};
    if (*c.fault) args.push_back(c.fault);
    StandinProcess server(args);
    std::string certificate = server.line();
    ASSERT_TRUE(certificate.starts_with("certificate ")) << certificate;
    // The address is printed after the certificate, so both lines are read in that order before
    // the first request.
    std::string ready = server.line();
    ASSERT_TRUE(ready.starts_with("listening https://127.0.0.1:")) << ready;

    fw::UpdaterOptions o = folder.options();
    // "listening " has 10 characters and "certificate " has 12; cutting them off leaves the base
    // URL and the certificate's path.
    o.endpoints = {ready.substr(10) + "/releases/latest.json"};
    o.pubkey = pubkey;
    o.target = "linux-test";
    o.ca_file = certificate.substr(12);
    fw::Updater updater(o);
    auto found = updater.check();
    ASSERT_TRUE(found) << c.fault << ": " << found.error();
    ASSERT_EQ(found.value().has_value(), c.offered) << c.fault;
    if (!c.offered) continue;
    auto bytes = updater.download(*found.value());
    // Only a verified download is passed on. For the faulty packages there are no bytes to
    // install, and the checks below confirm that the old file is still in place.
    if (bytes) EXPECT_TRUE(updater.install(*found.value(), bytes.value()));
    EXPECT_EQ(bytes.ok(), c.installed) << c.fault;
    EXPECT_EQ(read_file(folder.installed), c.installed ? folder.new_bytes : folder.old_bytes) << c.fault;
    EXPECT_EQ(folder.listing(), std::vector<std::string>{"app"}) << c.fault;
  }
}

}  // namespace
