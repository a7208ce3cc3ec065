// The package stores: a fixture mods root scanned into the catalog with its
// messages, the legacy catalog migration, the developer-channel strip and the
// version lookup.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "mods_fixture.h"

namespace {

using namespace QuillruneV4;
using modstest::feature;
using modstest::manifest_text;
using modstest::ModsRoot;
namespace fs = std::filesystem;

// A missing root counts as success with nothing in it, unlike a store that exists but can't be
// listed, which fails the scan in AStoreThatCannotBeListedFailsTheScan.
TEST(ModCatalog, NoModsFolderIsAnEmptyCatalog) {
  qrtest::TempDir dir;
  ModPackageManager m;
  m.modpkg_set_root(dir / "mods");
  std::string error;
  EXPECT_TRUE(m.modpkg_scan(&error));
  EXPECT_TRUE(m.catalog.empty());
  EXPECT_TRUE(m.messages.empty());
  EXPECT_FALSE(fs::exists(dir / "mods")) << "a scan creates nothing";
}

TEST(ModCatalog, FixtureRootScansWithTheMessagesOfEachIgnoredVersion) {
  ModsRoot root;
  // Both stores get alpha 1.0.0, and the description is the only difference between the two
  // manifests, so it tells which one was kept.
  root.add("bundled", "alpha", "1.0.0",
           manifest_text("alpha", "1.0.0", feature("core") + "description = \"bundled\"\n"));
  root.add("installed", "alpha", "1.0.0",
           manifest_text("alpha", "1.0.0", feature("core") + "description = \"installed\"\n"));
  // 0.9.0 exists only in the bundled store. It must survive beside the installed 1.0.0, because
  // one store wins over the other per version, not per id.
  root.add("bundled", "alpha", "0.9.0", manifest_text("alpha", "0.9.0", feature("core")));
  // The folder says 1.0 and the manifest 1.0.0. The two have to match as written, so a shortened
  // version is refused.
  const fs::path mismatch = root.add("installed", "beta", "1.0", manifest_text("beta", "1.0.0", feature("core")));
  const fs::path wrong_id = root.add("installed", "gamma", "1.0.0", manifest_text("delta", "1.0.0", feature("core")));
  const fs::path broken = root.add("installed", "broken", "1.0.0", "format_version = 9\nid = \"broken\"\n");
  const fs::path bad = root.add("installed", "bad", "1.0.0", manifest_text("bad", "1.0.0", feature("Core")));
  fs::create_directories(root / "installed/empty/1.0.0");             // no manifest: skipped silently
  qrtest::write_text(root / "installed/stray.txt", "not a package");  // plain files are ignored
  qrtest::write_text(root / "installed/alpha/notes.txt", "");
  // A folder in place of manifest.toml is reported, not read.
  fs::create_directories(root / "installed/folder/1.0.0/manifest.toml");

  ModPackageManager m = root.scanned();
  // Only alpha gets an entry. The refused ids and the empty one must not leave an id without
  // versions in the catalog.
  ASSERT_EQ(m.catalog.size(), 1u);
  ASSERT_EQ(m.catalog.at("alpha").size(), 2u);
  const ModPackage& winner = m.catalog.at("alpha").at("1.0.0");
  EXPECT_EQ(winner.store, ModStore::installed) << "installed wins over bundled";
  EXPECT_EQ(winner.features[0].description, "installed");
  EXPECT_EQ(winner.folder, root / "installed/alpha/1.0.0");
  EXPECT_EQ(m.catalog.at("alpha").at("0.9.0").store, ModStore::bundled);

  const fs::path folder_manifest = root / "installed/folder/1.0.0/manifest.toml";
  // In the order met: ids in name order within each store.
  ASSERT_EQ(m.messages.size(), 5u);
  // Errors from reading a manifest carry the path twice, while the path mismatch below carries it
  // once. Code that builds or splits these messages has to keep both forms.
  EXPECT_EQ(m.messages[0], bad.string() + ": " + bad.string() + ": invalid or duplicate feature id");
  EXPECT_EQ(m.messages[1], mismatch.string() + ": package path does not match manifest id/version");
  // The missing-key text is the TOML library's own; the path stands twice.
  EXPECT_EQ(m.messages[2].rfind(broken.string() + ": " + broken.string() + ": ", 0), 0u) << m.messages[2];
  EXPECT_EQ(m.messages[3], folder_manifest.string() + ": " + folder_manifest.string() + ": cannot read " +
                               folder_manifest.string() + ": it is a directory");
  EXPECT_EQ(m.messages[4], wrong_id.string() + ": package path does not match manifest id/version");

  // A rescan starts over: the messages do not pile up, selections survive.
  m.selections["alpha"].version = "1.0.0";
  std::string error;
  ASSERT_TRUE(m.modpkg_scan(&error));
  EXPECT_EQ(m.messages.size(), 5u);
  EXPECT_EQ(m.selections.count("alpha"), 1u);
}

TEST(ModCatalog, ManyManifestsComeOutInListingOrderHoweverTheyAreRead) {
  // Enough packages that the manifests are read side by side; every third
  // one is refused and its message must still stand in its listing place.
  ModsRoot root;
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    char id[16];
    // The two-digit padding makes name order equal to number order. Without it pkg10 would sort
    // before pkg2, and the expected list, filled by counting up, would no longer match the
    // listing.
    std::snprintf(id, sizeof id, "pkg%02d", i);
    const bool bad = i % 3 == 0;
    const fs::path p = root.add("installed", id, "1.0.0", manifest_text(id, "1.0.0", feature(bad ? "Bad" : "core")));
    if (bad) expected.push_back(p.string() + ": " + p.string() + ": invalid or duplicate feature id");
  }
  const ModPackageManager m = root.scanned();
  EXPECT_EQ(m.messages, expected);
  // The multiples of 3 from 0 to 39 are 14 numbers, so 14 packages are refused and 40 - 14 = 26
  // remain.
  EXPECT_EQ(m.catalog.size(), 26u);
  EXPECT_EQ(m.catalog.count("pkg01"), 1u);
  EXPECT_EQ(m.catalog.count("pkg03"), 0u);
}

TEST(ModCatalog, AStoreThatCannotBeListedFailsTheScan) {
  ModsRoot root;
  root.add("bundled", "alpha", "1.0.0", manifest_text("alpha", "1.0.0", feature("core")));
  // An id folder that is a link to nowhere is no folder; a store that is a
  // plain file cannot be listed.
  qrtest::write_text(root / "installed", "");
  // The scan is called directly here because its false result and its error text are what is
  // checked.
  ModPackageManager m;
  m.modpkg_set_root(root.root());
  std::string error;
  EXPECT_FALSE(m.modpkg_scan(&error));
  EXPECT_EQ(error, "cannot scan packages: Not a directory");
  // The one entry is the bundled alpha, so that store was read before the installed one failed. A
  // caller that gets false can still find a partly filled catalog.
  EXPECT_EQ(m.catalog.size(), 1u) << "what was catalogued before the failure stays";
}

TEST(ModCatalog, DeveloperFeaturesAreKeptOrStripped) {
  ModsRoot root;
  const std::string dev = "channel = \"developer\"\n";
  // The option and the first patch belong to the developer feature, the second patch to core. The
  // addresses 0 and 4 tell the patches apart once one of them is gone.
  root.add(
      "alpha", "1.0.0",
      feature("core") + feature("debug", false, dev) +
          "\n[[option]]\nfeature = \"debug\"\nid = \"x\"\nlabel = \"X\"\ntype = \"boolean\"\n"
          "\n[[patch]]\nfeature = \"debug\"\ntarget = \"main_exe\"\naddress = 0\nexpected = \"00\"\nreplace = \"01\"\n"
          "\n[[patch]]\nfeature = \"core\"\ntarget = \"main_exe\"\naddress = 4\nexpected = \"00\"\nreplace = \"01\"\n");
  // This package has nothing but a developer feature, so stripping leaves it empty.
  root.add("tools", "1.0.0", feature("debug", false, dev));
  {
    ModPackageManager m = root.scanned();
    EXPECT_EQ(m.catalog.at("alpha").at("1.0.0").features.size(), 2u);
    EXPECT_EQ(m.catalog.count("tools"), 1u);
  }
  ModPackageManager m;
  // The flag has to be set before modpkg_scan, since the stripping shows in the catalog which that
  // scan fills.
  m.include_developer_channel = false;
  m.modpkg_set_root(root.root());
  std::string error;
  ASSERT_TRUE(m.modpkg_scan(&error));
  const ModPackage& alpha = m.catalog.at("alpha").at("1.0.0");
  ASSERT_EQ(alpha.features.size(), 1u);
  EXPECT_EQ(alpha.features[0].id, "core");
  // Stripping a feature takes its options and patches along. Leftovers would refer to a feature id
  // that the package no longer has.
  EXPECT_TRUE(alpha.options.empty());
  ASSERT_EQ(alpha.patches.size(), 1u);
  EXPECT_EQ(alpha.patches[0].address, 4);
  EXPECT_EQ(m.catalog.count("tools"), 0u) << "a package left without features is skipped";
  // Being skipped for the channel is no error, so tools vanishes without a message, unlike a
  // manifest that is refused.
  EXPECT_TRUE(m.messages.empty());
}

TEST(ModCatalog, FindVersionPicksTheNewestByVersionOrder) {
  ModsRoot root;
  // Plain text order would get this wrong twice: it puts 1.2.0 after 1.10.0, and 1.10.0-beta after
  // 1.10.0. Version order compares the numbers, 10 over 2, and ranks a pre-release below its
  // release.
  for (const std::string& v : std::vector<std::string>{"1.2.0", "1.10.0", "1.10.0-beta"})
    root.add("alpha", v, feature("core"));
  ModPackageManager m = root.scanned();
  // An empty version asks for the newest one. Any other text has to equal a catalogued version.
  ASSERT_TRUE(m.modpkg_find_version("alpha", ""));
  EXPECT_EQ(m.modpkg_find_version("alpha", "")->version, "1.10.0");
  EXPECT_EQ(m.modpkg_find_version("alpha", "1.2.0")->version, "1.2.0");
  EXPECT_FALSE(m.modpkg_find_version("alpha", "01.2.0")) << "exact bytes, not version order";
  EXPECT_FALSE(m.modpkg_find_version("beta", ""));
  // Indexing the map creates an id with no versions at all. The lookup must return nothing for it
  // instead of taking the last element of an empty map.
  m.catalog["empty"];
  EXPECT_FALSE(m.modpkg_find_version("empty", ""));
  // Setting the root drops the catalog even when the root is the same, so a new scan is needed
  // before the next lookup.
  m.modpkg_set_root(root.root());
  EXPECT_TRUE(m.catalog.empty());
}

// ---- Legacy catalog migration ----

std::string legacy_manifest(const std::string& id, const std::string& version) {
  return manifest_text(id, version, feature("core"));
}

// The old layout is packages/id/version. The payload lies one folder deeper than the manifest, so
// a move that took only the top files would be noticed.
void add_legacy(const fs::path& packages, const std::string& id, const std::string& version) {
  fs::create_directories(packages / id / version / "data");
  qrtest::write_text(packages / id / version / "manifest.toml", legacy_manifest(id, version));
  qrtest::write_text(packages / id / version / "data/payload.bin", "payload of " + id + " " + version);
}

TEST(ModCatalog, LegacyCatalogMovesIntoInstalledAndIsRemoved) {
  ModsRoot root;
  add_legacy(root / "packages", "a", "1.0.0");
  add_legacy(root / "packages", "b", "2.0.0");
  // Version a 1.0.0 is already in the bundled store, while b 2.0.0 is in neither, so one migration
  // goes through both the delete and the move.
  root.add("bundled", "a", "1.0.0", legacy_manifest("a", "1.0.0"));
  ModPackageManager m = root.scanned();
  // The streamed message is evaluated only when the expectation fails, so messages[0] is not
  // touched while the list is empty.
  EXPECT_TRUE(m.messages.empty()) << m.messages[0];
  EXPECT_FALSE(fs::exists(root / "packages"));
  EXPECT_FALSE(fs::exists(root / "installed/a/1.0.0")) << "a version already in a store is deleted, not moved";
  EXPECT_TRUE(fs::exists(root / "installed/b/2.0.0/data/payload.bin"));
  EXPECT_EQ(m.catalog.at("b").at("2.0.0").store, ModStore::installed);
  EXPECT_EQ(m.catalog.at("a").at("1.0.0").store, ModStore::bundled);
}

TEST(ModCatalog, LegacyVersionsThatCannotMoveStayWithOneMessage) {
  ModsRoot root;
  add_legacy(root / "packages", "a", "1.0.0");
  add_legacy(root / "packages", "a", "1.1.0");
  fs::create_directories(root / "installed");
  // A plain file named a stops the folder installed/a from being created, so neither 1.0.0 nor
  // 1.1.0 can move, and the message counts 2.
  qrtest::write_text(root / "installed/a", "a file where the id folder belongs");
  const std::string want = (root / "packages").string() + ": could not migrate 2 package version(s) to " +
                           (root / "installed").string() + "; the old catalog was left in place";
  // The second round proves that a failed migration can be repeated: the originals are still
  // there, and the same single message comes back. Each round has its own manager, so no message
  // carries over.
  for (int scan = 0; scan < 2; ++scan) {
    ModPackageManager m;
    m.modpkg_set_root(root.root());
    std::string error;
    // A failed migration does not fail the scan. It shows only in the messages.
    EXPECT_TRUE(m.modpkg_scan(&error)) << error;
    ASSERT_EQ(m.messages.size(), 1u);
    EXPECT_EQ(m.messages[0], want);
    EXPECT_TRUE(fs::exists(root / "packages/a/1.0.0/manifest.toml"));
    EXPECT_TRUE(fs::exists(root / "packages/a/1.1.0/manifest.toml"));
  }
  // A plain file named packages cannot be listed: the message with a count of 0.
  ModsRoot plain;
  qrtest::write_text(plain / "packages", "");
  ModPackageManager m = plain.scanned();
  ASSERT_EQ(m.messages.size(), 1u);
  EXPECT_EQ(m.messages[0], (plain / "packages").string() + ": could not migrate 0 package version(s) to " +
                               (plain / "installed").string() + "; the old catalog was left in place");
}

// Across file systems the move is a copy; a copy that fails part-way must
// neither lose the original nor leave a half copy under the installed name.
TEST(ModCatalog, LegacyCopyAcrossFileSystemsIsAllOrNothing) {
  ModsRoot root;
  struct stat here {
  }, shm{};
  // On the same device a plain rename would do, and the copy would never run, so the test is
  // skipped there, as it is when either folder can't be examined.
  if (::stat(root.root().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
    GTEST_SKIP() << "needs /dev/shm on another file system than the temporary folder";
  // The process id keeps test runs going on at the same time apart. The folder lies outside the
  // ModsRoot, so it is cleared here and removed again at the end.
  const fs::path elsewhere = fs::path("/dev/shm") / ("qr-mods-legacy-" + std::to_string(::getpid()));
  fs::remove_all(elsewhere);
  add_legacy(elsewhere, "a", "1.0.0");
  add_legacy(elsewhere, "b", "1.0.0");
  // A FIFO cannot be copied: b's copy fails after its other files went over.
  ASSERT_EQ(mkfifo((elsewhere / "b/1.0.0/data/pipe").c_str(), 0600), 0);
  // The link puts the old catalog on the other file system while installed stays on the first, and
  // a rename can't cross that border.
  fs::create_directory_symlink(elsewhere, root / "packages");

  ModPackageManager m = root.scanned();
  EXPECT_TRUE(fs::exists(root / "installed/a/1.0.0/data/payload.bin"));
  EXPECT_FALSE(fs::exists(elsewhere / "a/1.0.0")) << "a complete copy deletes the original";
  EXPECT_FALSE(fs::exists(root / "installed/b/1.0.0"));
  // The copy is built under this dotted name and gets its real name only when complete, so a scan
  // never meets half a package as installed/b/1.0.0.
  EXPECT_FALSE(fs::exists(root / "installed/b/.1.0.0.partial")) << "the partial copy is removed";
  EXPECT_TRUE(fs::exists(elsewhere / "b/1.0.0/data/payload.bin")) << "the original stays";
  ASSERT_EQ(m.messages.size(), 1u);
  // Only b is counted. The failure of one version does not hold back a, which has already moved.
  EXPECT_NE(m.messages[0].find("could not migrate 1 package version(s)"), std::string::npos) << m.messages[0];
  EXPECT_EQ(m.catalog.count("a"), 1u);
  // A version that stays behind in the old catalog is not offered from there. It appears only once
  // it has reached a store.
  EXPECT_EQ(m.catalog.count("b"), 0u);

  // The next scan tries again and finds the original whole.
  fs::remove(elsewhere / "b/1.0.0/data/pipe");
  ModPackageManager again = root.scanned();
  EXPECT_TRUE(again.messages.empty());
  EXPECT_TRUE(fs::exists(root / "installed/b/1.0.0/data/payload.bin"));
  EXPECT_EQ(again.catalog.count("b"), 1u);
  fs::remove_all(elsewhere);
}

}  // namespace
