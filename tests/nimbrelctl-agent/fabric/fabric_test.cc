/*
 * Checks how interface facts are gathered on macOS and Linux, sorted into link classes and turned
 * into an ordered list of reachable addresses. The parsing and ordering tests work on literal text
 * and hand-built records, so they run on any machine. The Linux reader is first pointed at a
 * made-up sysfs tree, then run for real in a network namespace. That last check takes two
 * processes: the fixture builds the namespaces, the outer test starts this same binary inside one,
 * and the disabled inner test reports back through a file.
 */
#include "nimbrelctl-agent/fabric/fabric.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "nimbrelctl-agent/fabric/linux.h"
#include "nimbrelctl-agent/fabric/macos.h"
#include "tests/fakes/scripted_runner.h"
#include "tests/support/testing.h"

namespace nimbrel::agent::fabric {
namespace {

namespace fs = std::filesystem;
using protocol::LinkClass;
using protocol::NodeAddress;

RawInterface iface(std::string name, std::vector<std::string> addresses = {}, bool active = true) {
  RawInterface i;
  i.name = std::move(name);
  i.addresses = std::move(addresses);
  i.active = active;
  return i;
}

TEST(ParseCidr, SplitsAddressAndPrefix) {
  // The address ends at the first slash, and what follows counts only if all of it is a number up
  // to 255. So 300 gives 0, and in a/1/2 the rest is 1/2, which is no number, so the prefix is 0
  // while the address is still a. One leading plus and leading zeros are accepted. A prefix of 0
  // can therefore mean missing or unreadable.
  struct Case {
    std::string in, addr;
    int prefix;
  } cases[] = {
      {"10.0.0.5/24", "10.0.0.5", 24}, {"10.0.0.5", "10.0.0.5", 0},  {"10.0.0.5/", "10.0.0.5", 0},
      {"10.0.0.5/300", "10.0.0.5", 0}, {"10.0.0.5/+8", "10.0.0.5", 8}, {"10.0.0.5/+", "10.0.0.5", 0},
      {"10.0.0.5/-8", "10.0.0.5", 0},  {"10.0.0.5/2x", "10.0.0.5", 0}, {"a/1/2", "a", 0},
      {"fd00::1/64", "fd00::1", 64},   {"x/255", "x", 255},            {"x/0024", "x", 24},
  };
  for (const auto& c : cases) {
    Cidr got = parse_cidr(c.in);
    EXPECT_EQ(got.addr, c.addr) << c.in;
    EXPECT_EQ(got.prefix_len, c.prefix) << c.in;
  }
}

TEST(Classify, FollowsTheFirstRuleThatApplies) {
  auto with = [](std::string name, std::uint32_t hw, bool rdma, bool wireless) {
    RawInterface i = iface(std::move(name));
    i.hw_type = hw;
    i.rdma = rdma;
    i.wireless = wireless;
    return i;
  };
  // The cases with two facts set fix the order of the rules: loopback wins over RDMA (en5), a
  // virtual name over RDMA (docker0), RDMA over wireless (en0), and what no rule claims is
  // Ethernet. The name lo0 alone is not loopback, so the macOS parser has to supply the loopback
  // hardware type. Names are matched with case, so Docker0 is Ethernet.
  struct Case {
    RawInterface in;
    LinkClass out;
  } cases[] = {
      {with("lo", 0, false, false), LinkClass::Loopback},
      {with("en5", kHwTypeLoopback, true, false), LinkClass::Loopback},
      {with("lo0", 0, false, false), LinkClass::Ethernet},
      {with("lo0", 0, false, true), LinkClass::Wireless},
      {with("docker0", 0, true, false), LinkClass::Virtual},
      {with("br-1a2b", 0, false, false), LinkClass::Virtual},
      {with("utun3", 0, false, false), LinkClass::Virtual},
      {with("awdl0", 0, false, false), LinkClass::Virtual},
      {with("llw0", 0, false, false), LinkClass::Virtual},
      {with("bridge100", 0, false, false), LinkClass::Virtual},
      {with("anpi0", 0, false, false), LinkClass::Virtual},
      {with("gif0", 0, false, false), LinkClass::Virtual},
      {with("stf0", 0, false, false), LinkClass::Virtual},
      {with("veth9", 0, false, false), LinkClass::Virtual},
      {with("Docker0", 0, false, false), LinkClass::Ethernet},
      {with("en0", 0, true, true), LinkClass::Roce},
      {with("en1", 0, false, true), LinkClass::Wireless},
      {with("enp1s0f0np0", 1, false, false), LinkClass::Ethernet},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.in), c.out) << c.in.name;
}

TEST(ReachableAddresses, BestLinkFirstAndNothingVirtual) {
  RawInterface roce = iface("enp1s0f0", {"192.168.100.2/24"});
  roce.rdma = true;
  roce.speed_mbps = 200000;
  RawInterface wifi = iface("en1", {"192.168.1.20/24"});
  wifi.wireless = true;
  RawInterface fast = iface("en9", {"10.9.0.1/16"});
  fast.speed_mbps = 10000;
  RawInterface lo = iface("lo0", {"127.0.0.1/8"});
  lo.hw_type = kHwTypeLoopback;
  // en2 stands before en0 here but after it in the result, so ties do not keep the order they came
  // in. utun0 is virtual, lo is loopback and en3 is inactive, so none of them yields an address.
  std::vector<RawInterface> interfaces = {
      iface("utun0", {"10.8.0.2/32"}), wifi, iface("en2", {"10.0.1.5/24"}), lo,
      iface("en0", {"10.0.0.5/24", "10.0.0.6"}), iface("en3", {"10.3.0.1/24"}, false), roce, fast,
  };
  // Link class decides first, then speed, and an unknown speed comes after a known one: en9 at
  // 10000 precedes en0. The second address of en0 was given without a slash and so carries prefix
  // 0.
  std::vector<NodeAddress> want = {
      {"enp1s0f0", "192.168.100.2", 24, LinkClass::Roce, 200000, true},
      {"en9", "10.9.0.1", 16, LinkClass::Ethernet, 10000, false},
      {"en0", "10.0.0.5", 24, LinkClass::Ethernet, std::nullopt, false},
      {"en0", "10.0.0.6", 0, LinkClass::Ethernet, std::nullopt, false},
      {"en2", "10.0.1.5", 24, LinkClass::Ethernet, std::nullopt, false},
      {"en1", "192.168.1.20", 24, LinkClass::Wireless, std::nullopt, false},
  };
  EXPECT_EQ(reachable_addresses(interfaces), want);
}

// What a Mac prints, trimmed to the lines that matter and some that must be
// passed over.
constexpr std::string_view kIfconfig =
    "\tstray detail before any interface\n"
    "lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384\r\n"
    "\toptions=1203<RXCSUM,TXCSUM,TXSTATUS,SW_TIMESTAMP>\n"
    "\tinet 127.0.0.1 netmask 0xff000000\n"
    "\tinet6 ::1 prefixlen 128\n"
    "en2: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
    "\tinet 10.2.0.9 netmask 0xff00ff00 broadcast 10.2.0.255\n"
    "\tinet 10.2.0.10 netmask ffffff00\n"
    "\tinet 10.2.0.11 netmask\n"
    "\tinet\n"
    "\tstatus: active\n"
    "en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
    "\tether 3c:22:fb:00:00:01\n"
    "\tinet6 fe80::1%en0 prefixlen 64 secured scopeid 0x4\n"
    "\tinet 192.168.1.20 netmask 0xffffff00 broadcast 192.168.1.255\n"
    "\tinet 10.1.1.1 netmask 0xffffffff\n"
    "\tinet 10.1.1.2 netmask 0x0\n"
    "\tinet 10.1.1.3 netmask 0x+fffffffc\n"
    "\tinet 10.1.1.4 netmask 0x1ffffffff\n"
    "\tmedia: autoselect\n"
    "\tstatus: inactive\n"
    "\tstatus: active\n"
    "no colon here\n"
    "\n"
    "en10: flags=8863<UP,BROADCAST> mtu 1500\n"
    "    status: inactive\n"
    "en1: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
    "\tinet 192.168.1.30 netmask 0xffffff00 broadcast 192.168.1.255\n"
    "\tstatus: active\n"
    "en4: flags=8863<UP,LOOPBACKISH> mtu 1500\n"
    "en5: no flags here\n"
    "\tstatus:";

// A device belongs to the Hardware Port line before it, so the first en4, which has none, marks
// nothing. Wi-Fi and AirPort ports make their device wireless once the carriage return and stray
// spaces are trimmed. bridge0 is not in the ifconfig text and adds no interface: networksetup only
// marks what ifconfig listed.
constexpr std::string_view kNetworksetup =
    "Device: en4\n"
    "\n"
    "Hardware Port: Ethernet\n"
    "Device: en0\n"
    "Ethernet Address: 3c:22:fb:00:00:01\n"
    "\n"
    "Hardware Port: Wi-Fi\r\n"
    "Device: en1\n"
    "\n"
    "Hardware Port: Apple AirPort Extreme \n"
    "Device:   en2  \n"
    "\n"
    "Hardware Port: Thunderbolt Bridge\n"
    "Device: bridge0\n";

TEST(MacFabric, ParsesIfconfigAndNetworksetup) {
  auto got = macos::interfaces_from(kIfconfig, kNetworksetup);
  auto make = [](std::string name, std::vector<std::string> addrs, std::uint32_t hw, bool active, bool wireless) {
    RawInterface i = iface(std::move(name), std::move(addrs), active);
    i.hw_type = hw;
    i.wireless = wireless;
    return i;
  };
  // Sorted by name as text, so en10 stands before en2. A mask becomes a prefix only if it starts
  // with 0x, fits in 32 bits and has its ones in one run from the top: 0xffffff00 gives 24 and 0x0
  // gives 0, while 0xff00ff00, ffffff00 and 0x1ffffffff leave the bare address. inet6 lines add
  // nothing. en4 keeps type 0 because LOOPBACK must be a whole flag, and an interface with no
  // readable status, such as lo0, is inactive.
  std::vector<RawInterface> want = {
      make("en0", {"192.168.1.20/24", "10.1.1.1/32", "10.1.1.2/0", "10.1.1.3/30", "10.1.1.4"}, 0, true, false),
      make("en1", {"192.168.1.30/24"}, 0, true, true),
      make("en10", {}, 0, false, false),
      make("en2", {"10.2.0.9", "10.2.0.10", "10.2.0.11"}, 0, true, true),
      make("en4", {}, 0, false, false),
      make("en5", {}, 0, false, false),
      make("lo0", {"127.0.0.1/8"}, kHwTypeLoopback, false, false),
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(macos::interfaces_from("", "").empty());

  // A prefix comes only from the netmask, never from the address word.
  auto odd = macos::interfaces_from("en0: flags=8863<UP>\n\tinet 10.0.0.5/70 netmask 0xffffff00\n\tinet 10.0.0.6/99\n", "");
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0].addresses, (std::vector<std::string>{"10.0.0.5/24", "10.0.0.6"}));
}

TEST(MacFabric, RunsBothProgramsAndParsesWhateverTheyPrint) {
  testing::ScriptedRunner runner;
  // The exit status of 1 and the warning on stderr must not matter: the result has to equal that
  // of parsing the two texts directly.
  core::io::ProcessOutput ifconfig{std::string(kIfconfig), "ifconfig: some warning\n", 1};
  core::io::ProcessOutput networksetup{std::string(kNetworksetup), "", 0};
  runner.answer("ifconfig", ifconfig);
  runner.answer("networksetup", networksetup);
  auto got = MacFabric(runner).raw_interfaces();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, macos::interfaces_from(kIfconfig, kNetworksetup));

  // The ifconfig answer stays as it was, so the error can come only from networksetup. A program
  // that cannot be started is an error, unlike one that runs and exits with a failure.
  runner.forget("networksetup");
  runner.answer(
      "networksetup",
      fail(Error::from_errno(ENOENT, "failed to run `networksetup`")));
  got = MacFabric(runner).raw_interfaces();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().chain(),
            (std::vector<std::string>{"running `networksetup -listallhardwareports`",
                                      "No such file or directory (os error 2)"}));
}

TEST(RdmaDevices, MapsEachInterfaceToItsDevice) {
  testing::TempDir dir;
  EXPECT_TRUE(on_linux::rdma_devices_by_interface(dir.path() / "missing").empty());
  fs::create_directories(dir.path() / "rocep1s0f0/device/net/enp1s0f0np0");
  fs::create_directories(dir.path() / "mlx5_1/device/net/ibp2s0");
  fs::create_directories(dir.path() / "mlx5_1/device/net/ibp2s1");
  fs::create_directories(dir.path() / "mlx5_9/device");  // no net folder: left out
  auto map = on_linux::rdma_devices_by_interface(dir.path());
  EXPECT_EQ(map, (std::map<std::string, std::string>{
                     {"enp1s0f0np0", "rocep1s0f0"}, {"ibp2s0", "mlx5_1"}, {"ibp2s1", "mlx5_1"}}));
}

TEST(LinuxFabric, MarksRdmaAndReadsLinkFactsFromSys) {
  // Loopback exists in every network namespace; give it made-up sysfs facts.
  testing::TempDir sys;
  sys.write("net/lo/type", "772\n");
  sys.write("net/lo/speed", "25000\n");
  sys.write("net/lo/wireless/.keep", "");
  fs::create_directories(sys.path() / "infiniband/roce0/device/net/lo");
  // The list of interfaces comes from the running system and only the facts about them from the
  // folder passed here, so made-up files take effect only under the name of an interface that
  // exists.
  auto got = LinuxFabric(sys.path()).raw_interfaces();
  ASSERT_TRUE(got.has_value()) << got.error().joined();
  auto lo = std::find_if(got->begin(), got->end(), [](const RawInterface& i) { return i.name == "lo"; });
  ASSERT_NE(lo, got->end());
  EXPECT_EQ(lo->hw_type, kHwTypeLoopback);
  EXPECT_EQ(lo->speed_mbps, 25000u);
  EXPECT_TRUE(lo->wireless);
  EXPECT_TRUE(lo->rdma);
}

// ---- inside a network namespace of our own ----

std::string run_ok(const std::vector<std::string>& argv) {
  auto r = testing::run_program(argv);
  return r.status == 0 ? "" : fmt::format("`{}` failed: {}", fmt::join(argv, " "), r.err);
}

// Run by FabricNamespace below, inside the namespace: writes what the
// inventory found to the file named by NIMBREL_FABRIC_OUT.
TEST(FabricNamespaceInner, DISABLED_Inventory) {
  const char* out = std::getenv("NIMBREL_FABRIC_OUT");
  ASSERT_NE(out, nullptr);
  std::string text;
  auto raw = LinuxFabric().raw_interfaces();
  ASSERT_TRUE(raw.has_value());
  for (const auto& i : *raw) text += fmt::format("raw {} active={} hw={}\n", i.name, i.active, i.hw_type);
  const core::io::StdProcessRunner runner;
  auto addresses = local_reachable_addresses(runner);
  ASSERT_TRUE(addresses.has_value());
  for (const auto& a : *addresses)
    text += fmt::format("addr {} {}/{} {} {} {}\n", a.iface, a.addr, a.prefix_len, protocol::wire_name(a.link_class),
                        a.speed_mbps ? std::to_string(*a.speed_mbps) : "-", a.rdma);
  // The unnamed stream is closed at the end of this statement, so the file is complete before the
  // process exits and the outer test reads it.
  std::ofstream(out) << text;
}

class FabricNamespace : public ::testing::Test {
 protected:
  std::string a = fmt::format("nimbrel-fab-{}-a", getpid());
  std::string b = fmt::format("nimbrel-fab-{}-b", getpid());
  // googletest calls TearDown even after a skip or a failed SetUp. This is set as soon as the
  // first namespace exists, so a later failure still cleans up and a skip deletes nothing.
  bool made = false;

  void SetUp() override {
    if (testing::run_program({"ip", "netns", "add", a}).status != 0)
      GTEST_SKIP() << "cannot make network namespaces here (needs root and iproute2)";
    made = true;
    std::string problem = run_ok({"ip", "netns", "add", b});
    // The order matters: a link is renamed before it is brought up, and eth1 has no carrier until
    // its peer is up too. These are veth pairs, yet they count as Ethernet because classify goes
    // by the name. nodad skips duplicate address detection, so the IPv6 address is not still
    // tentative when the inventory runs.
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"ip", "-n", a, "link", "add", "nbtmp0", "type", "veth", "peer", "name", "nbpeer0", "netns", b},
             {"ip", "-n", a, "link", "set", "nbtmp0", "name", "eth1"},
             {"ip", "-n", a, "addr", "add", "10.77.0.1/24", "dev", "eth1"},
             {"ip", "-n", a, "addr", "add", "10.78.1.1/16", "dev", "eth1"},
             {"ip", "-n", a, "-6", "addr", "add", "fd00:77::1/64", "dev", "eth1", "nodad"},
             {"ip", "-n", a, "link", "set", "eth1", "up"},
             {"ip", "-n", b, "link", "set", "nbpeer0", "up"},
             // A second link whose other end stays down has no carrier.
             {"ip", "-n", a, "link", "add", "nbtmp1", "type", "veth", "peer", "name", "nbpeer1", "netns", b},
             {"ip", "-n", a, "link", "set", "nbtmp1", "name", "eth2"},
             {"ip", "-n", a, "addr", "add", "10.55.0.1/24", "dev", "eth2"},
             {"ip", "-n", a, "link", "set", "eth2", "up"},
             {"ip", "-n", a, "link", "set", "lo", "up"},
         }) {
      if (problem.empty()) problem = run_ok(step);
    }
    ASSERT_EQ(problem, "");
  }

  void TearDown() override {
    if (!made) return;
    testing::run_program({"ip", "netns", "del", a});
    testing::run_program({"ip", "netns", "del", b});
  }
};

TEST_F(FabricNamespace, ListsTheNamespacesOwnAddresses) {
  testing::TempDir dir;
  fs::path out = dir.path() / "inventory";
  // Resolved here because ip is what the child runs first, and there /proc/self/exe would name ip
  // itself.
  fs::path self = fs::read_symlink("/proc/self/exe");
  // Both flags are needed: the filter selects the one inner test, and the other lets a disabled
  // test run at all.
  auto r = testing::run_program({"ip", "netns", "exec", a, self.string(),
                                 "--gtest_filter=FabricNamespaceInner.DISABLED_Inventory",
                                 "--gtest_also_run_disabled_tests"},
                                {{"NIMBREL_FABRIC_OUT", out.string()}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Kernels differ in the speed they report for a veth link, so the expected value is read from
  // the same place. An empty answer or a negative one such as -1 becomes a dash, as in the inner
  // test's output; 10000 with its newline becomes 10000.
  std::string speed = testing::run_program({"ip", "netns", "exec", a, "cat", "/sys/class/net/eth1/speed"}).out;
  speed = speed.empty() || speed[0] == '-' ? "-" : speed.substr(0, speed.find('\n'));
  // eth2 is listed raw but gives no address, as it has no carrier. The link-local IPv6 address the
  // kernel normally adds to a link that is up must be absent too.
  EXPECT_EQ(testing::read_file(out),
            "raw lo active=true hw=772\n"
            "raw eth1 active=true hw=1\n"
            "raw eth2 active=false hw=1\n" +
                fmt::format("addr eth1 10.77.0.1/24 ethernet {0} false\n"
                            "addr eth1 10.78.1.1/16 ethernet {0} false\n"
                            "addr eth1 fd00:77::1/64 ethernet {0} false\n",
                            speed));
}

}  // namespace
}  // namespace nimbrel::agent::fabric
