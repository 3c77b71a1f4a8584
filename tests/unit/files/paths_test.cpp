// Path confinement: the lexical helpers as used here, the escape test, link
// resolution, the accept/refuse rule, and the descriptor walk that keeps an
// accepted path inside the shared folder even while links change.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <thread>

#include "base/error.h"
#include "base/lexpath.h"
#include "unit/files/ops.h"
#include "unit/files/temp_folder.h"
#include "sidecar/files.h"
#include "sidecar/sidecar.h"

namespace {

using filestest::Ops;
using filestest::outcome;
using filestest::TempFolder;

// CleanPath works on text only. Repeated slashes and "." go away, and ".." pops the element before
// it. A ".." above "/" is dropped, while a ".." with nothing to pop in a relative path is kept.
// Names that merely start with dots, or have a space in front, are ordinary elements.
TEST(LexicalPaths, CleanJoinRelAsUsedByConfinement) {
  struct Clean { const char* in; const char* want; } cleans[] = {
      {"", "."},           {"/", "/"},         {"a//b/./c/", "a/b/c"}, {"/../a", "/a"},
      {"/..", "/"},        {"../x", "../x"},   {"a/../../x", "../x"},  {"a/..", "."},
      {"...", "..."},      {"..foo", "..foo"}, {" ../x", " ../x"},     {"a/b/../../../x", "../x"},
      {"//a///b//", "/a/b"}, {"./", "."},
  };
  // Example: "a/b/../../../x" pops b, then a. The third ".." has nothing left to pop, so it stays
  // and the result is "../x".
  for (const auto& c : cleans) EXPECT_EQ(base::CleanPath(c.in), c.want) << c.in;

  // JoinPath joins with one slash and then cleans, so "/r" + "../x" becomes "/r/../x" and then
  // "/x". An empty or "." second part leaves the first part cleaned.
  struct Join { const char* a; const char* b; const char* want; } joins[] = {
      {"/r", "", "/r"},        {"/r", ".", "/r"},     {"/r", "a/..", "/r"},
      {"/r", "../x", "/x"},    {"/r/", "a//b", "/r/a/b"}, {"r", "a", "r/a"},
      {".", "a", "a"},         {".", "..", ".."},     {"/", "x", "/x"},
  };
  for (const auto& c : joins) EXPECT_EQ(base::JoinPath(c.a, c.b), c.want) << c.a << " + " << c.b;

  // RelPath returns the lexical path from base to target, comparing whole elements. "/r" to "/rx"
  // gives "../rx", not "x", because "r" and "rx" are different elements.
  struct Rel { const char* base; const char* target; const char* want; } rels[] = {
      {"/r", "/r", "."},           {"/r", "/r/a/b", "a/b"},   {"/r", "/x", "../x"},
      {"/r/a", "/r", ".."},        {"a/c/d", "a/b", "../../b"}, {".", "a", "a"},
      {"/", "/a", "a"},            {"/r", "/r/..foo", "..foo"}, {"r", "r/x", "x"},
      {"/r", "/rx", "../rx"},
  };
  for (const auto& c : rels) {
    auto got = base::RelPath(c.base, c.target);
    ASSERT_TRUE(got.has_value()) << c.base << " -> " << c.target;
    EXPECT_EQ(*got, c.want) << c.base << " -> " << c.target;
  }
  // There is no answer when one side is absolute and the other relative, or when the base begins
  // with "..", since the steps back from it cannot be named lexically.
  EXPECT_FALSE(base::RelPath("/r", "r").has_value());
  EXPECT_FALSE(base::RelPath("r", "/r").has_value());
  EXPECT_FALSE(base::RelPath("../a", "b").has_value());
}

// pathEscapesRoot looks at the path as given, without cleaning it. It is true when the first
// element is "..", ignoring the surrounding ASCII whitespace in these cases. So ".. " and "\t..\n"
// count, while "..foo", "..." and "a/../.." do not.
TEST(PathEscapesRoot, Table) {
  struct Case { std::string rel; bool want; } cases[] = {
      {"..", true},          {"../x", true},           {"../", true},
      {".", false},          {"a", false},              {"..foo", false},
      {"...", false},        {"a/../..", false},        {"", false},
      {".. ", true},         {" ../x", true},           {"\t..\n", true},
      {"\xC2\xA0..", true},  {"..\xE3\x80\x80", true},  {"\xE2\x80\x8B..", false},
      {"x/..", false},       {"..a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sidecar::pathEscapesRoot(c.rel), c.want) << c.rel;
}

// Resolve follows symbolic links one element at a time. A relative target is read from the link's
// own directory. A ".." after a link steps up from where the link led, not from the link's name.
TEST(Resolve, FollowsLinksElementByElement) {
  TempFolder t;
  t.mkdir("a");
  t.mkdir("a/b");
  t.write("a/b/f", "x");
  t.write("file", "x");
  t.symlink("a/b", "rel");           // relative, taken from the link's directory
  t.symlink(t.at("a"), "abs");       // absolute
  t.symlink("rel", "chain");         // a link to a link
  t.symlink("b/..", "a/up");         // ".." inside a target
  t.symlink("missing", "dangling");
  t.symlink("loop2", "loop1");
  t.symlink("loop1", "loop2");

  // Example: "rel/../b" turns rel into a/b, the ".." goes up to a, and b gives a/b again. In
  // "a/up/../file", up becomes a/b/.., which is a, and ".." from a reaches the folder.
  struct Case { std::string in; std::string want; } ok[] = {
      {"/", "/"},
      {".", "."},
      {t.at("rel/f"), t.at("a/b/f")},
      {t.at("abs/b"), t.at("a/b")},
      {t.at("chain/f"), t.at("a/b/f")},
      {t.at("rel/../b"), t.at("a/b")},  // ".." after a link is physical
      {t.at("a/up/../file"), t.at("file")},
      {t.at("a/up"), t.at("a")},
  };
  for (const auto& c : ok) {
    auto r = sidecar::Resolve(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.err.text();
    EXPECT_EQ(r.value, c.want) << c.in;
  }
  // Failures keep the host's errno: a dangling link or a missing element gives ENOENT, a file used
  // as a directory gives ENOTDIR, and the two links that point at each other give ELOOP. "a/up/x"
  // fails because up leads to a, which has no x.
  struct Bad { std::string in; int err; } bad[] = {
      {t.at("dangling"), ENOENT},
      {t.at("missing/x"), ENOENT},
      {t.at("file/x"), ENOTDIR},
      {t.at("loop1"), ELOOP},
      {t.at("a/up/x"), ENOENT},
  };
  for (const auto& c : bad) {
    auto r = sidecar::Resolve(c.in);
    EXPECT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.err.sysErrno(), c.err) << c.in << ": " << r.err.text();
  }
}

// A relative input is resolved against the working directory but answered in relative form.
// "l/../l" goes from l to a, ".." takes it to ".", then l leads to a again, giving "a". ".." alone
// has no link to follow and comes back unchanged.
TEST(Resolve, RelativePathStaysRelative) {
  TempFolder t;
  t.mkdir("a");
  t.symlink("a", "l");
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The calls run while the temporary folder is the working directory. The directory is changed
  // back before any ASSERT, because a failing ASSERT returns at once and would leave later tests
  // in the wrong directory.
  ASSERT_EQ(::chdir(t.path().c_str()), 0);
  auto r = sidecar::Resolve("l/../l");
  auto dot = sidecar::Resolve("..");
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(r.ok()) << r.err.text();
  EXPECT_EQ(r.value, "a");
  ASSERT_TRUE(dot.ok());
  EXPECT_EQ(dot.value, "..");
}

// The shared folder used by most confinement cases:
//   R/a/b/c, R/..., R/..foo, R/".. ", R/f, R/in -> a, R/out -> ../outside,
//   R/outabs -> <abs outside>, R/dangling -> /nonexistent..., R/danglingin -> ghost
//   outside/f, outside/back -> <abs R/a>
class Confinement : public ::testing::Test {
 protected:
  // R is the shared folder. outside sits next to it, so "../outside" seen from inside R leaves the
  // folder.
  void SetUp() override {
    t.mkdir("R");
    t.mkdir("R/a");
    t.mkdir("R/a/b");
    t.write("R/a/b/c", "abc");
    t.write("R/...", "dots");
    t.write("R/..foo", "foo");
    t.write("R/.. ", "space");
    t.write("R/f", "hello world!");
    t.symlink("a", "R/in");
    t.mkdir("outside");
    t.write("outside/f", "OUTSIDE");
    t.symlink("../outside", "R/out");
    t.symlink(t.at("outside"), "R/outabs");
    t.symlink("/nonexistent-files-test/target", "R/dangling");
    t.symlink("ghost", "R/danglingin");
    t.symlink(t.at("R/a"), "outside/back");
    // root is the absolute path of R, the form handed to every Sidecar in these cases.
    root = t.at("R");
  }

  TempFolder t;
  std::string root;
};

TEST_F(Confinement, AcceptsAndRefusesByTheRule) {
  sidecar::Sidecar s(root, nullptr, "", "");
  // An accepted path comes back as root joined with the cleaned path, with its links left
  // unresolved. A leading "/" means the folder, so "/../a" gives "a" once the ".." above the top
  // is dropped. Names that do not exist yet, dangling links and "f/x" under a file are all
  // accepted.
  struct Case { std::string path; std::string want; } cases[] = {
      {"", ""},
      {"/", ""},
      {".", ""},
      {"a/..", ""},
      {"a//b/./c/", "a/b/c"},
      {"/a/b", "a/b"},
      {"/../a", "a"},
      {"...", "..."},
      {"..foo", "..foo"},
      {"in/b", "in/b"},  // returned unresolved
      {"dangling", "dangling"},
      {"danglingin", "danglingin"},
      {"new/deeper/file", "new/deeper/file"},
      {"f/x", "f/x"},  // R decides; the operation reports "not a directory"
  };
  for (const auto& c : cases) {
    auto r = s.resolvePath(c.path);
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.err.text();
    // An empty want stands for the folder itself, which comes back as root with no trailing slash.
    EXPECT_EQ(r.value, c.want.empty() ? root : root + "/" + c.want) << c.path;
  }
  // Paths are refused for two reasons. Either the text escapes ("..", ".. ", " ../x", "\t../x"),
  // or a link along the path leads outside R ("out", "outabs"), even when the rest of the path
  // does not exist there ("out/missing").
  const char* refused[] = {"..",  "../x",      "a/../../x", "a/b/../../../x", ".. ",
                           " ../x", "out",     "out/f",     "out/missing",    "outabs",
                           "outabs/f", "\t../x"};
  for (const char* p : refused) {
    auto r = s.resolvePath(p);
    EXPECT_FALSE(r.ok()) << p;
    EXPECT_TRUE(r.err.Is(sidecar::errInvalidPath())) << p;
    // A refusal carries the invalid-path error and an empty value, never a partly built path.
    EXPECT_EQ(r.value, "") << p;
  }
}

// Code 22 is EINVAL. Every operation, including rename on either side, must stop at the check
// before touching the disk.
TEST_F(Confinement, RefusedPathsAnswerInvalidPathForEveryOperation) {
  sidecar::Sidecar s(root, nullptr, "", "");
  Ops ops{s};
  for (const char* p : {"../x", "out/f", ".. ", "outabs"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(outcome(ops.stat(p)), "22 invalid path");
    EXPECT_EQ(outcome(ops.readDir(p)), "22 invalid path");
    EXPECT_EQ(outcome(ops.read(p, 0, 10)), "22 invalid path");
    EXPECT_EQ(outcome(ops.write(p, 0, "x")), "22 invalid path");
    EXPECT_EQ(outcome(ops.create(p, 0644)), "22 invalid path");
    EXPECT_EQ(outcome(ops.mkdir(p, 0755)), "22 invalid path");
    EXPECT_EQ(outcome(ops.remove(p, true)), "22 invalid path");
    EXPECT_EQ(outcome(ops.rename(p, "x")), "22 invalid path");
    EXPECT_EQ(outcome(ops.rename("f", p)), "22 invalid path");
    EXPECT_EQ(outcome(ops.truncate(p, 0)), "22 invalid path");
  }
  // The refused write, create and truncate left the outside file as it was, and the refused
  // renames did not move R/f.
  EXPECT_EQ(t.read("outside/f"), "OUTSIDE");
  EXPECT_TRUE(t.exists("R/f"));
}

TEST_F(Confinement, LinksInsideAreFollowed) {
  sidecar::Sidecar s(root, nullptr, "", "");
  Ops ops{s};
  auto r = ops.read("in/b/c", 0, 100);
  EXPECT_EQ(outcome(r), "ok");
  EXPECT_EQ(r.read_file().data(), "abc");
  // A link that leaves the folder and comes back into it by its own name.
  t.symlink("../R/a", "R/roundtrip");
  // The "../R/a" target steps out of the folder by its text but ends inside it, so it is followed
  // like any inside link.
  r = ops.read("roundtrip/b/c", 0, 100);
  EXPECT_EQ(outcome(r), "ok");
  EXPECT_EQ(r.read_file().data(), "abc");
  // A link to the folder itself lists the folder.
  t.symlink(".", "R/self");
  auto list = ops.readDir("self");
  ASSERT_EQ(outcome(list), "ok");
  // More than five entries means R itself was listed, since it holds many more names than that.
  EXPECT_GT(list.read_dir().entries_size(), 5);
  // An absolute link into the folder.
  t.symlink(t.at("R/a/b"), "R/absin");
  r = ops.read("absin/c", 0, 100);
  EXPECT_EQ(r.read_file().data(), "abc");
}

// For each link, stat reports the link itself. Operations that follow the link fail with ENOENT on
// the missing target. create and mkdir fail with EEXIST because the link's name already exists.
// Errors read "errno call path: text".
TEST_F(Confinement, DanglingLinksActOnTheLinkAndCreateNothingAtTheTarget) {
  sidecar::Sidecar s(root, nullptr, "", "");
  Ops ops{s};
  for (std::string name : {"dangling", "danglingin"}) {
    SCOPED_TRACE(name);
    std::string full = root + "/" + name;
    auto st = ops.stat(name);
    ASSERT_EQ(outcome(st), "ok");
    EXPECT_TRUE(st.stat().info().mode() & sidecar::kModeSymlink);
    EXPECT_FALSE(st.stat().info().is_dir());
    EXPECT_EQ(outcome(ops.read(name, 0, 10)), "2 open " + full + ": no such file or directory");
    EXPECT_EQ(outcome(ops.write(name, 0, "x")), "2 open " + full + ": no such file or directory");
    EXPECT_EQ(outcome(ops.truncate(name, 5)), "2 truncate " + full + ": no such file or directory");
    EXPECT_EQ(outcome(ops.create(name, 0644)), "17 open " + full + ": file exists");
    EXPECT_EQ(outcome(ops.mkdir(name, 0755)), "17 mkdir " + full + ": file exists");
    EXPECT_EQ(outcome(ops.readDir(name)), "2 open " + full + ": no such file or directory");
    EXPECT_EQ(outcome(ops.stat(name + "/x")),
              "2 lstat " + full + "/x: no such file or directory");
    EXPECT_EQ(outcome(ops.create(name + "/x", 0644)),
              "2 open " + full + "/x: no such file or directory");
    // danglingin points at ghost inside R, so a create that followed the link would have made
    // R/ghost.
    EXPECT_FALSE(t.exists("R/ghost"));
    // rename moves the link itself, remove deletes the link itself.
    EXPECT_EQ(outcome(ops.rename(name, name + ".moved")), "ok");
    EXPECT_TRUE(S_ISLNK(t.lstat("R/" + name + ".moved").st_mode));
    EXPECT_EQ(outcome(ops.remove(name + ".moved", false)), "ok");
    EXPECT_FALSE(t.exists("R/" + name + ".moved"));
  }
  struct stat st;
  // Nor was the directory of the absolute target of dangling created.
  EXPECT_NE(::lstat("/nonexistent-files-test", &st), 0);
}

TEST_F(Confinement, LinkOutsideThatLeadsBackIn) {
  // R/out -> ../outside and outside/back -> R/a: the rule accepts paths
  // below out/back because they resolve inside. Reads through it work; an
  // operation on the name "back" itself, which lives outside, is refused.
  sidecar::Sidecar s(root, nullptr, "", "");
  Ops ops{s};
  auto r = ops.read("out/back/b/c", 0, 10);
  EXPECT_EQ(outcome(r), "ok");
  EXPECT_EQ(r.read_file().data(), "abc");
  EXPECT_EQ(outcome(ops.readDir("out/back")), "ok");
  // stat, remove and rename act on the name back itself, whose parent is outside, so they are
  // refused. read and readDir go through back to R/a and are served.
  EXPECT_EQ(outcome(ops.stat("out/back")), "22 invalid path");
  EXPECT_EQ(outcome(ops.remove("out/back", false)), "22 invalid path");
  EXPECT_EQ(outcome(ops.rename("out/back", "stolen")), "22 invalid path");
  EXPECT_TRUE(t.exists("outside/back"));
}

// The walk decides alone only where the rule would accept; everything else
// goes through the rule. Both must agree on every path, in both modes, except
// a name that itself lives outside (out/back), which no operation may touch.
TEST_F(Confinement, WalkAgreesWithTheRule) {
  sidecar::Sidecar s(root, nullptr, "", "");
  // These extra links add a round trip, an absolute link inside, links to a file inside and
  // outside, and a dangling link below the top.
  t.symlink("../R/a", "R/roundtrip");
  t.symlink(t.at("R/a/b"), "R/absin");
  t.symlink("f", "R/tofile");
  t.symlink("../outside/f", "R/tooutfile");
  t.symlink("/nonexistent-files-test/x", "R/a/deepdangling");
  const char* paths[] = {
      "",          "/",           ".",           "a/..",         "a/b/c",        "a//b/./c/",
      "...",       "..foo",       ".. ",         " ../x",        "..",           "../x",
      "in",        "in/b",        "in/b/c",      "out",          "out/f",        "out/missing",
      "outabs",    "outabs/f",    "dangling",    "dangling/x",   "danglingin",   "danglingin/x",
      "new/deeper/file", "f/x",   "roundtrip",   "roundtrip/b/c", "absin",       "absin/c",
      "tofile",    "tooutfile",   "a/deepdangling", "a/deepdangling/y", "missing",  "out/back/b",
  };
  for (const char* path : paths) {
    // acceptPath is the rule and confinePath is the descriptor walk. follow decides whether a
    // final link is followed or acted on itself.
    bool ruleAccepts = sidecar::acceptPath(root, path).ok();
    for (bool follow : {false, true}) {
      sidecar::ConfinedPath c;
      int rc = sidecar::confinePath(root, path, follow, &c);
      // The walk must refuse exactly the paths the rule refuses, for either value of follow.
      EXPECT_EQ(rc != sidecar::kWalkRefused, ruleAccepts)
          << path << " follow=" << follow << " rc=" << rc;
      if (rc != sidecar::kWalkRefused) {
        // Where both accept, the walk's full path must be the same text that resolvePath returns.
        EXPECT_EQ(c.full(), s.resolvePath(path).value) << path;
      }
    }
  }
  sidecar::ConfinedPath c;
  // out/back is the one disagreement. The rule accepts it because it resolves to R/a; the walk
  // refuses it because the name back lies outside.
  EXPECT_TRUE(sidecar::acceptPath(root, "out/back").ok());
  EXPECT_EQ(sidecar::confinePath(root, "out/back", false, &c), sidecar::kWalkRefused);
}

TEST_F(Confinement, SharedFolderThatIsALink) {
  // The shared folder is named through rootlink, which points at R. Results keep the link name,
  // since paths are joined to the root text as given.
  t.symlink("R", "rootlink");
  std::string link = t.at("rootlink");
  sidecar::Sidecar s(link, nullptr, "", "");
  Ops ops{s};
  auto r = s.resolvePath("a/b/c");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, link + "/a/b/c");
  auto rd = ops.read("a/b/c", 0, 10);
  EXPECT_EQ(rd.read_file().data(), "abc");
  // The folder itself is reported as the link the command line named.
  auto st = ops.stat("");
  ASSERT_EQ(outcome(st), "ok");
  // stat("") acts on the root text without following it, so it reports the link rootlink, not the
  // directory it points at.
  EXPECT_TRUE(st.stat().info().mode() & sidecar::kModeSymlink);
  EXPECT_FALSE(st.stat().info().is_dir());
  // An absolute link written through the folder's link lands inside.
  t.symlink(link + "/a/b", "R/vialink");
  // The target of vialink is an absolute path spelled through the folder's link name, and it still
  // counts as inside.
  rd = ops.read("vialink/c", 0, 10);
  EXPECT_EQ(outcome(rd), "ok");
  EXPECT_EQ(rd.read_file().data(), "abc");
  // Naming the root by a link does not loosen the rule: out/f still leaves R.
  EXPECT_EQ(outcome(ops.read("out/f", 0, 10)), "22 invalid path");
}

// Once the folder is gone, paths below it are refused as invalid. The empty path is the folder
// itself, so resolvePath still returns root, and the operations report the host's ENOENT.
TEST(ConfinementRoot, SharedFolderDeletedWhileRunning) {
  TempFolder t;
  t.mkdir("gone");
  std::string root = t.at("gone");
  sidecar::Sidecar s(root, nullptr, "", "");
  Ops ops{s};
  ASSERT_EQ(outcome(ops.create("x", 0644)), "ok");
  std::filesystem::remove_all(root);
  EXPECT_EQ(outcome(ops.stat("x")), "22 invalid path");
  EXPECT_EQ(outcome(ops.create("x", 0644)), "22 invalid path");
  auto r = s.resolvePath("");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, root);
  EXPECT_EQ(outcome(ops.stat("")), "2 lstat " + root + ": no such file or directory");
  EXPECT_EQ(outcome(ops.stat("/")), "2 lstat " + root + ": no such file or directory");
  EXPECT_EQ(outcome(ops.readDir("")), "2 open " + root + ": no such file or directory");
  // Put back, it serves again: nothing is cached.
  t.mkdir("gone");
  EXPECT_EQ(outcome(ops.create("x", 0644)), "ok");
}

TEST(ConfinementRoot, RelativeSharedFolder) {
  TempFolder t;
  t.mkdir("share");
  t.write("share/f", "rel");
  t.symlink("f", "share/l");
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(t.path().c_str()), 0);
  // The root is given relative and with a trailing slash, and it is taken against the working
  // directory, so the Sidecar is built after chdir. "/l" comes back as "share/l", with the "./"
  // and the trailing slash cleaned away.
  sidecar::Sidecar s("./share/", nullptr, "", "");
  Ops ops{s};
  auto r = s.resolvePath("/l");
  auto rd = ops.read("l", 0, 10);
  auto bad = ops.stat("../f");
  // The directory is changed back before any ASSERT, for the same reason as in
  // RelativePathStaysRelative.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, "share/l");
  EXPECT_EQ(rd.read_file().data(), "rel");
  EXPECT_EQ(outcome(bad), "22 invalid path");
}

TEST(Walk, TooManyLinksFailsAsTheHostWould) {
  TempFolder t;
  t.write("f", "x");
  t.symlink("f", "l0");
  // l0 points at f and each li at the link before it, so li reaches f through i+1 links: l30 needs
  // 31 and l45 needs 46.
  for (int i = 1; i <= 45; i++) t.symlink("l" + std::to_string(i - 1), "l" + std::to_string(i));
  sidecar::Sidecar s(t.path(), nullptr, "", "");
  Ops ops{s};
  EXPECT_EQ(outcome(ops.read("l30", 0, 1)), "ok");
  // 40 is ELOOP. The message names the path, in the same form as the other open failures.
  EXPECT_EQ(outcome(ops.read("l45", 0, 1)),
            "40 open " + t.at("l45") + ": too many levels of symbolic links");
  EXPECT_EQ(outcome(ops.stat("l45")), "ok");  // the link itself
}

// walkPath stops on the directory that holds the last element, keeping it open as dirfd and the
// element as name, so x need not exist.
TEST(Walk, EndsOnTheDirectoryHoldingTheFinalName) {
  TempFolder t;
  t.mkdir("a");
  t.mkdir("a/b");
  t.symlink("b/..", "a/up");
  auto a = sidecar::acceptPath(t.path(), "a/b/x");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value.elems, (std::vector<std::string>{"a", "b", "x"}));
  {
    sidecar::WalkedPath w;
    ASSERT_EQ(sidecar::walkPath(a.value, false, &w), 0);
    EXPECT_FALSE(w.atRoot());
    EXPECT_EQ(w.name(), "x");
    struct stat viaWalk, direct;
    ASSERT_EQ(::fstat(w.dirfd(), &viaWalk), 0);
    ASSERT_EQ(::stat(t.at("a/b").c_str(), &direct), 0);
    // The same inode shows that dirfd is a/b itself.
    EXPECT_EQ(viaWalk.st_ino, direct.st_ino);
  }
  // Following a final link that ends on a directory: act on it by its parent.
  auto up = sidecar::acceptPath(t.path(), "a/up");
  ASSERT_TRUE(up.ok());
  {
    sidecar::WalkedPath w;
    ASSERT_EQ(sidecar::walkPath(up.value, true, &w), 0);
    EXPECT_EQ(w.name(), "a");
  }
  // a/top leads to the folder itself, which has no name inside the folder, so the walk reports
  // atRoot.
  t.symlink("..", "a/top");
  auto top = sidecar::acceptPath(t.path(), "a/top");
  ASSERT_TRUE(top.ok());
  sidecar::WalkedPath w;
  ASSERT_EQ(sidecar::walkPath(top.value, true, &w), 0);
  EXPECT_TRUE(w.atRoot());
}

// One thread keeps swapping links between a directory (and a file) inside
// the folder and one outside it, while requests read through them. Whatever
// the interleaving, no byte from outside may come back.
TEST(Walk, RaceWithSwappedLinksNeverReadsOutside) {
  TempFolder t;
  t.mkdir("R");
  t.mkdir("R/inside");
  t.write("R/inside/secret", "INSIDE");
  t.mkdir("outside");
  t.write("outside/secret", "OUTSIDE");
  std::string root = t.at("R");
  // Each pair holds a link's inside and outside forms, once relative and once absolute.
  struct Target { std::string in, out; } targets[] = {
      {"inside", "../outside"},                     // relative, leaves by ".."
      {t.at("R/inside"), t.at("outside")},          // absolute
  };
  const char* names[] = {"flipdir", "flipabs"};
  const char* fileNames[] = {"flipfile", "flipfileabs"};
  for (int k = 0; k < 2; k++) {
    // Both links start pointing inside, and each file link points at secret below the same target.
    t.symlink(targets[k].in, std::string("R/") + names[k]);
    t.symlink(targets[k].in + "/secret", std::string("R/") + fileNames[k]);
  }

  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    for (unsigned i = 0; !stop.load(); i++) {
      for (int k = 0; k < 2; k++) {
        // Odd rounds point outside and even rounds point inside.
        const std::string& dir = (i & 1) ? targets[k].out : targets[k].in;
        for (auto [name, target] : {std::pair{std::string(names[k]), dir},
                                    std::pair{std::string(fileNames[k]), dir + "/secret"}}) {
          // Each swap makes a new link under a temporary name and renames it over the old one, so
          // a lookup finds either the old link or the new one, never a missing name. unlink clears
          // a leftover from an earlier round.
          std::string tmp = root + "/." + name + ".tmp";
          ::unlink(tmp.c_str());
          if (::symlink(target.c_str(), tmp.c_str()) == 0) {
            ::rename(tmp.c_str(), (root + "/" + name).c_str());
          }
        }
      }
    }
  });

  sidecar::Sidecar s(root, nullptr, "", "");
  Ops ops{s};
  int insideReads = 0, refused = 0;
  for (int i = 0; i < 1500; i++) {
    for (const char* p : {"flipdir/secret", "flipabs/secret", "flipfile", "flipfileabs"}) {
      auto r = ops.read(p, 0, 100);
      // A reply either carries the inside content or is an error; "OUTSIDE" coming back fails the
      // test.
      if (r.has_read_file()) {
        ASSERT_EQ(r.read_file().data(), "INSIDE") << p;
        insideReads++;
      } else {
        refused++;
      }
      auto list = ops.readDir("flipdir");
      // On an error reply, read_dir() yields an empty message, so nothing is checked. A listing of
      // outside would show secret at 7 bytes instead of 6.
      for (const auto& e : list.read_dir().entries()) {
        ASSERT_EQ(e.info().size(), 6u) << "listed the outside directory";
      }
    }
  }
  // stop is atomic so the flipper thread sees it. The join comes before the folder is removed at
  // the end of the scope.
  stop = true;
  flipper.join();
  EXPECT_GT(insideReads + refused, 0);
  // The outside file was only ever read through links, never changed.
  EXPECT_EQ(t.read("outside/secret"), "OUTSIDE");
}

}  // namespace
