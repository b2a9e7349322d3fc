/*
 * Checks how mounted file systems become lettered drives, and how paths are matched to those
 * drives. One group of tests writes a fake mount table, sysfs tree and UUID links into a temporary
 * folder and reads the drives through MountDriveTable, whose letters are kept in a JSON file.
 * Another uses a JSON map that names letters, roots and kinds directly, either through
 * MapDriveTable or through an environment variable. The last test resolves links against a
 * hand-made drive list. Drive lists are mostly compared as one line of text, so order, letters,
 * roots and kinds are checked together.
 */
#include "platform/drive_table.h"

#include <gtest/gtest.h>

#include "platform/mount_table.h"
#include "test_util.h"

namespace kolvanet {
namespace {

namespace fs = std::filesystem;

// A fake kernel view: mountinfo, sysfs block devices and /dev/disk/by-uuid under a temporary folder.
class FakeMachine {
 public:
  MountSources sources() const { return {tmp_ / "mountinfo", tmp_ / "sys", tmp_ / "dev"}; }
  fs::path letters() const { return tmp_ / "data" / "drive_letters.json"; }

  // A disk (with `removable`) and optionally one of its partitions, reached by MAJ:MIN.
  void block(const std::string& majmin, const std::string& disk, const std::string& part, const char* removable,
             const char* mmc_type = nullptr) {
    // As in sysfs, a partition's folder lies inside its disk's folder, and `removable` and
    // `device/type` exist only on the disk. The MAJ:MIN link leads to the partition, so its kind
    // has to be found one level up. With an empty `part` the link leads to the disk itself.
    fs::path d = tmp_ / "sys" / "devices" / "pci0" / "block" / disk;
    test::write_file(d / "removable", std::string(removable) + "\n");
    if (mmc_type) test::write_file(d / "device" / "type", std::string(mmc_type) + "\n");
    fs::path target = part.empty() ? d : d / part;
    fs::create_directories(target);
    fs::create_directories(tmp_ / "sys" / "dev" / "block");
    // Creating a link that exists throws, so a MAJ:MIN can be added only once per machine.
    fs::create_symlink(target, tmp_ / "sys" / "dev" / "block" / majmin);
  }
  void uuid(const std::string& uuid, const std::string& name) {
    fs::create_directories(tmp_ / "dev" / "disk" / "by-uuid");
    // The link is relative, as udev makes it: from dev/disk/by-uuid, "../../sdb1" leads to
    // dev/sdb1. That node is never created, so the link dangles and only its target's name can be
    // used. To move a UUID to another device, remove its old link first.
    fs::create_symlink("../../" + name, tmp_ / "dev" / "disk" / "by-uuid" / uuid);
  }
  void mounts(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    test::write_file(tmp_ / "mountinfo", text);
  }
  // Builds a new table on each call, so a letter remembered from an earlier call has to come from
  // the letters file.
  std::vector<Drive> drives() const { return MountDriveTable(sources(), letters()).drives(); }

 private:
  test::TempDir tmp_;
};

// One mountinfo line with a single optional field before the "-". A `root` other than "/"
// describes a bind mount of a sub-folder. The mount point is written as given, so a space must
// already be escaped as \040.
std::string line(const std::string& majmin, const std::string& point, const std::string& fstype,
                 const std::string& source, const std::string& root = "/") {
  return "36 28 " + majmin + " " + root + " " + point + " rw,relatime shared:1 - " + fstype + " " + source + " rw";
}

// Gives for example "C=/:Fixed D=/home:Fixed ", in the order of the list and with a space after
// the last drive.
std::string describe(const std::vector<Drive>& drives) {
  std::string s;
  for (const auto& d : drives) s += std::string(1, d.letter) + "=" + d.root.string() + ":" + drive_kind_name(d.kind) + " ";
  return s;
}

TEST(MountTable, ParsesLinesWithEscapesAndOptionalFields) {
  // The first line has two optional fields before the "-" and the third has none, so the file
  // system type can't be read at a fixed position. \040 is the octal escape of a space. The line
  // that doesn't parse is skipped without losing the one after it.
  auto m = parse_mountinfo(
      "22 1 8:17 / /media/u/My\\040Stick rw,nosuid shared:5 master:1 - vfat /dev/sdb1 rw\n"
      "garbage\n"
      "23 1 0:50 /sub /mnt/nas rw - nfs4 srv:/export rw\n");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].mount_point, "/media/u/My Stick");
  EXPECT_EQ(m[0].major, 8u);
  EXPECT_EQ(m[0].minor, 17u);
  EXPECT_EQ(m[0].fstype, "vfat");
  EXPECT_EQ(m[0].source, "/dev/sdb1");
  EXPECT_EQ(m[1].root, "/sub");
  EXPECT_EQ(m[1].source, "srv:/export");
}

TEST(MountDriveTable, LettersAndKindsOfAMachine) {
  FakeMachine m;
  m.block("254:0", "vda", "", "0");
  m.block("8:2", "sda", "sda2", "0");
  m.block("8:1", "sda", "sda1", "0");
  m.block("8:17", "sdb", "sdb1", "1");
  // Both cards report removable as 0; the type tells them apart. "SD" makes a Removable drive,
  // while "MMC" stays Fixed.
  m.block("179:1", "mmcblk0", "mmcblk0p1", "0", "SD");
  m.block("179:9", "mmcblk1", "mmcblk1p1", "0", "MMC");
  // The disc drive is flagged removable, yet it must come out as Cdrom.
  m.block("11:0", "sr0", "", "1");
  m.block("8:33", "sdc", "sdc1", "0");
  m.block("8:65", "sde", "sde1", "0");
  m.uuid("1234-ABCD", "sdb1");
  m.mounts({
      line("254:0", "/", "ext4", "/dev/vda"),
      line("0:22", "/proc", "proc", "proc"),
      line("0:24", "/dev/shm", "tmpfs", "tmpfs"),
      line("8:1", "/boot/efi", "vfat", "/dev/sda1"),      // inside a system folder
      line("8:2", "/home", "ext4", "/dev/sda2"),
      line("8:2", "/data", "ext4", "/dev/sda2", "/x"),    // bind mount of a sub-folder
      line("8:17", "/media/u/STICK", "vfat", "/dev/sdb1"),
      line("179:1", "/media/u/SD", "exfat", "/dev/mmcblk0p1"),
      line("179:9", "/mnt/emmc", "ext4", "/dev/mmcblk1p1"),
      line("11:0", "/media/u/DVD", "iso9660", "/dev/sr0"),
      line("0:50", "/mnt/nas", "nfs4", "srv:/export"),
      line("0:51", "/mnt/share", "cifs", "//srv/share"),
      line("0:52", "/mnt/ssh", "fuse.sshfs", "u@h:/"),
      line("0:53", "/var/lib/docker/x", "overlay", "overlay"),
      line("0:54", "/run/user/1000", "tmpfs", "tmpfs"),
      line("8:33", "/run/media/u/BIG", "ext4", "/dev/sdc1"),
      line("8:65", "/mnt/with\\040space", "ext4", "/dev/sde1"),
  });
  // Of the 17 mounts, 11 get a letter, in the order of the table. Left out are proc, both tmpfs
  // mounts, the overlay, /boot/efi and the bind mount at /data. BIG is Fixed although it is
  // mounted under /run/media: the disk's flag decides, not the place.
  EXPECT_EQ(describe(m.drives()),
            "C=/:Fixed D=/home:Fixed E=/media/u/STICK:Removable F=/media/u/SD:Removable G=/mnt/emmc:Fixed "
            "H=/media/u/DVD:Cdrom I=/mnt/nas:Remote J=/mnt/share:Remote K=/mnt/ssh:Remote "
            "L=/run/media/u/BIG:Fixed M=/mnt/with space:Fixed ");
  EXPECT_EQ(describe(m.drives()), describe(m.drives()));  // stable across look-ups
}

TEST(MountDriveTable, SticksKeepTheirLettersAndNeverInheritAnother) {
  FakeMachine m;
  m.block("254:0", "vda", "", "0");
  m.block("8:17", "sdb", "sdb1", "1");
  m.uuid("AAAA", "sdb1");
  auto root = line("254:0", "/", "ext4", "/dev/vda");
  // Device number and node are the same for every stick made here, so they can't tell two sticks
  // apart; the UUID link does that.
  auto stick = [&](const char* name) { return line("8:17", std::string("/media/u/") + name, "vfat", "/dev/sdb1"); };
  m.mounts({root, stick("A")});
  EXPECT_EQ(describe(m.drives()), "C=/:Fixed D=/media/u/A:Removable ");
  // Stick B in the same port: the same device node, another UUID.
  fs::remove(m.sources().dev_root / "disk" / "by-uuid" / "AAAA");
  m.uuid("BBBB", "sdb1");
  m.mounts({root, stick("B")});
  // D stays reserved for the absent stick AAAA, so B gets E.
  EXPECT_EQ(describe(m.drives()), "C=/:Fixed E=/media/u/B:Removable ");
  // Both at once, B first: each keeps its own letter.
  m.block("8:33", "sdc", "sdc1", "1");
  // Stick A returns on another node with another device number and still gets D back by its UUID.
  m.uuid("AAAA", "sdc1");
  m.mounts({root, stick("B"), line("8:33", "/media/u/A", "vfat", "/dev/sdc1")});
  // The drives come sorted by letter, although B stands before A in the mount table.
  EXPECT_EQ(describe(m.drives()), "C=/:Fixed D=/media/u/A:Removable E=/media/u/B:Removable ");
  // A third stick takes the next letter nobody ever had.
  fs::remove(m.sources().dev_root / "disk" / "by-uuid" / "AAAA");
  m.uuid("CCCC", "sdc1");
  m.mounts({root, line("8:33", "/media/u/C", "vfat", "/dev/sdc1")});
  // Neither A nor B is mounted now, but D and E stay theirs, so C gets F.
  EXPECT_EQ(describe(m.drives()), "C=/:Fixed F=/media/u/C:Removable ");
}

// The root takes C, which leaves the 23 letters D to Z for 24 shares. They are handed out in table
// order: n0 gets D, n22 gets Z and n23 is left out of the list.
TEST(MountDriveTable, NoLetterWhenAllAreTaken) {
  FakeMachine m;
  m.block("254:0", "vda", "", "0");
  std::vector<std::string> lines{line("254:0", "/", "ext4", "/dev/vda")};
  for (int i = 0; i < 24; ++i)
    lines.push_back(line("0:" + std::to_string(60 + i), "/mnt/n" + std::to_string(i), "nfs", "s:/e" + std::to_string(i)));
  m.mounts(lines);
  auto drives = m.drives();
  ASSERT_EQ(drives.size(), 24u);  // C and D–Z; the 24th share gets none
  EXPECT_EQ(drives.back().letter, 'Z');
  EXPECT_EQ(drives.back().root, "/mnt/n22");
}

TEST(MapDriveTable, ReadAfreshOnEveryLookUp) {
  test::TempDir tmp;
  auto map = tmp / "map.json";
  // The lower-case "e" becomes E. F is dropped for its unknown kind and "GG" because a key must be
  // a single letter; neither spoils the other entries.
  test::write_file(map, R"({"C":{"root":"/c","kind":"Fixed"},"e":{"root":"/e","kind":"Removable"},)"
                        R"("F":{"root":"/f","kind":"Floppy"},"GG":{"root":"/g"}})");
  MapDriveTable table(map);
  EXPECT_EQ(describe(table.drives()), "C=/c:Fixed E=/e:Removable ");
  test::write_file(map, R"({"C":{"root":"/c","kind":"Fixed"}})");
  EXPECT_EQ(describe(table.drives()), "C=/c:Fixed ");
  // An unreadable map gives no drives at all, not the ones read before.
  test::write_file(map, "not json");
  EXPECT_TRUE(table.drives().empty());
}

TEST(DriveLookUps, ThroughTheMapNamedByTheEnvironment) {
  test::TempDir tmp;
  test::write_file(tmp / "map.json", R"({"C":{"root":"/","kind":"Fixed"},"E":{"root":"/media/u/E","kind":"Removable"}})");
  // The look-ups below take no table as argument; this variable is what leads them to the map.
  test::ScopedEnv drive_map("KOLVANET_DRIVE_MAP", (tmp / "map.json").string());
  EXPECT_EQ(drive_kind('e'), DriveKind::Removable);
  EXPECT_EQ(drive_kind('C'), DriveKind::Fixed);
  EXPECT_EQ(drive_kind('Q'), DriveKind::Unknown);
  EXPECT_EQ(drive_root('E'), fs::path("/media/u/E"));
  EXPECT_FALSE(drive_root('Q'));
  // Both "/" and "/media/u/E" contain this path, and the deeper root wins.
  EXPECT_EQ(drive_of_path("/media/u/E/pics/a.jpg")->letter, 'E');
  // Roots match by whole path components: "/media/u/Ex" begins with the text "/media/u/E" but
  // isn't below it, so the path falls to C.
  EXPECT_EQ(drive_of_path("/media/u/Ex/a.jpg")->letter, 'C');
  EXPECT_EQ(drive_of_path("/media/u/E")->letter, 'E');
}

// Where a catalogued path leads now: off its drive (outside its root, onto a drive mounted below it,
// or from the system drive into a system folder) it is not served; links inside the drive are.
TEST(ResolveOnOwnDrive, LinksLeadingOffTheDriveAreRefused) {
  test::TempDir tmp;
  const fs::path c = tmp / "c";        // a folder of the system drive, whose root is "/"
  const fs::path d = tmp / "c" / "d";  // another drive mounted below it
  test::write_file(c / "real.txt", "c");
  test::write_file(d / "other.txt", "d");
  fs::create_symlink(c / "real.txt", c / "inside.txt");
  fs::create_symlink("/etc/passwd", c / "system.txt");
  fs::create_symlink(d / "other.txt", c / "onto-d.txt");
  // D's root lies inside C's, so "onto-d.txt" starts on C and ends on D, which is refused. The
  // same target named directly as d/other.txt starts on D and is served.
  const std::vector<Drive> drives{{'C', "/", DriveKind::Fixed}, {'D', d, DriveKind::Removable}};
  struct Case {
    fs::path path;
    bool served;
  };
  // The last path holds a NUL; its length of 14 is given because the literal would otherwise end
  // there. A C file call would stop at the NUL and open "real.txt" under a name that ends in
  // ".jpg", so such a path must be refused. A missing file is refused as well.
  for (const auto& [path, served] : {Case{c / "real.txt", true}, Case{c / "inside.txt", true},
                                     Case{c / "system.txt", false}, Case{c / "onto-d.txt", false},
                                     Case{d / "other.txt", true}, Case{c / "gone.txt", false},
                                     Case{fs::path(c.string() + std::string("/real.txt\0.jpg", 14)), false}}) {
    SCOPED_TRACE(path.string());
    const auto got = resolve_on_own_drive(drives, path.string());
    EXPECT_EQ(got.has_value(), served);
  }
  // The answer is the resolved path of the link's target, not the name that was asked for.
  EXPECT_EQ(resolve_on_own_drive(drives, (c / "inside.txt").string()), fs::canonical(c / "real.txt").string());
  // The file exists, but no drive in this list contains it, so there is no answer.
  EXPECT_EQ(resolve_on_own_drive({{'E', tmp / "e", DriveKind::Fixed}}, (c / "real.txt").string()), std::nullopt);
}

}  // namespace
}  // namespace kolvanet
