/*
 * Checks the records exchanged as JSON: FromJson turns configuration text into a ClientTunnel with
 * its tunnels and their channels, ToJsonString writes it back, and SessionStatus collects a
 * connection state per address and writes it with ToJSON. Lists are optionals, so one that was
 * never created is written as null and an empty one as []. FromJson gives a record or an error;
 * the writers return a pair whose first part is the text.
 */
#include <gtest/gtest.h>

#include "components/clienttunnel.h"
#include "components/sessionStatus.h"

namespace components {
namespace {

// Written without spaces and in the writer's key order, because the round trip compares the whole
// text; a blank or a swapped key here would fail it. The second tunnel's null Channels covers the
// list that was never created.
const char* const kConfiguration =
    R"({"TunnelId":"1f0c-77","Tunnels":[{"SshKey":"c3No","KeyCert":"a2M=","RootCa":"Y2E=",)"
    R"("Channels":[{"TargetAddress":"node1.example:443","ListenPort":"0","RemoteTunnelPort":"4100"},)"
    R"({"TargetAddress":"node2.example:443","ListenPort":"0","RemoteTunnelPort":"4101"}]},)"
    R"({"SshKey":"","KeyCert":"","RootCa":"","Channels":null}]})";

TEST(ClientTunnel, DecodesAndWritesBackTheSameText) {
  auto [tunnel, error] = FromJson(kConfiguration);
  ASSERT_FALSE(error) << *error;
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(tunnel->GetTunnelId(), "1f0c-77");
  ASSERT_EQ(tunnel->GetTunnels().size(), 2u);
  const Tunnel& first = tunnel->GetTunnels()[0];
  EXPECT_EQ(first.GetSshKey(), "ssh");
  ASSERT_EQ(first.GetChannels().size(), 2u);
  EXPECT_EQ(first.GetChannels()[1].GetTargetAddress(), "node2.example:443");
  EXPECT_EQ(first.GetChannels()[1].GetRemoteTunnelPort(), "4101");
  // The member itself is empty, yet the getter gives an empty list, so a caller can loop over it
  // without checking first.
  EXPECT_FALSE(tunnel->GetTunnels()[1].Channels);
  EXPECT_TRUE(tunnel->GetTunnels()[1].GetChannels().empty());

  EXPECT_EQ(tunnel->ToJsonString().first, kConfiguration);
}

TEST(ClientTunnel, KeysInAnyCaseFillTheSameFields) {
  // Holds the same values as kConfiguration under keys in other cases. The unknown keys extra and
  // Unknown, one inside a tunnel and one at the top, must be ignored.
  const char* const lower =
      R"({"tunnelid":"1f0c-77","tunnels":[{"sshkey":"c3No","keycert":"a2M=","rootca":"Y2E=",)"
      R"("channels":[{"targetaddress":"node1.example:443","listenport":"0","remotetunnelport":"4100"},)"
      R"({"TARGETADDRESS":"node2.example:443","ListenPORT":"0","remoteTunnelPort":"4101"}]},)"
      R"({"sshKey":"","keyCert":"","rootCa":"","channels":null,"extra":{"x":[1,2]}}],"Unknown":1})";
  auto [exact, exactError] = FromJson(kConfiguration);
  auto [loose, looseError] = FromJson(lower);
  ASSERT_FALSE(looseError) << *looseError;
  ASSERT_TRUE(exact && loose);
  EXPECT_EQ(*loose, *exact);
}

TEST(ClientTunnel, NeverCreatedAndEmptyListsStayApart) {
  struct Case {
    std::string json;
    bool created;
  };
  const Case cases[] = {
      {R"({"TunnelId":"t","Tunnels":null})", false},
      {R"({"TunnelId":"t"})", false},
      {R"({"TunnelId":"t","Tunnels":[]})", true},
  };
  for (const Case& c : cases) {
    auto [tunnel, error] = FromJson(c.json);
    ASSERT_TRUE(tunnel) << c.json;
    EXPECT_EQ(tunnel->Tunnels.has_value(), c.created) << c.json;
    // A missing Tunnels key is written out as null, so the second case does not come back as the
    // text it was read from.
    EXPECT_EQ(tunnel->ToJsonString().first,
              c.created ? R"({"TunnelId":"t","Tunnels":[]})" : R"({"TunnelId":"t","Tunnels":null})");
  }
}

TEST(ClientTunnel, WrongTypeOrMalformedTextGivesNoRecord) {
  // A single wrong type discards the whole record, however deep it lies: in the first text the
  // port is the number 8080, and ports are wanted as strings.
  const char* const texts[] = {
      R"({"TunnelId":"t","Tunnels":[{"Channels":[{"TargetAddress":"n:443","ListenPort":8080}]}]})",
      R"({"TunnelId":42})",
      R"({"TunnelId":"t","Tunnels":{}})",
      R"({"TunnelId":"t",)",
      "<html><body>Bad gateway</body></html>",
  };
  for (const char* text : texts) {
    auto [tunnel, error] = FromJson(text);
    EXPECT_FALSE(tunnel) << text;
    EXPECT_TRUE(error) << text;
  }
  auto [tunnel, error] = FromJson(texts[0]);
  EXPECT_NE(error->find("ListenPort"), std::string::npos) << *error;
}

TEST(ClientTunnel, EscapesHtmlCharacters) {
  ClientTunnel tunnel{.TunnelId = "<a&b>\"", .Tunnels = std::nullopt};
  EXPECT_EQ(tunnel.ToJsonString().first, R"({"TunnelId":"\u003ca\u0026b\u003e\"","Tunnels":null})");
}

TEST(SessionStatus, AddSTunnelKeepsOneEntryPerAddress) {
  SessionStatus status{.TunnelId = "t", .STunnels = std::nullopt};
  STunnel a{.Address = "a:443", .Connected = true};
  // The list does not exist yet, so the first call has to create it.
  status.AddSTunnel(a);
  status.AddSTunnel({.Address = "b:443", .Connected = true});
  status.AddSTunnel({.Address = "A:443", .Connected = true});
  // This address is already the first entry, so that entry is updated in place: it stays first and
  // its connected turns false. A:443 got an entry of its own because case counts in addresses,
  // which makes three entries from four calls.
  status.AddSTunnel({.Address = "a:443", .Connected = false});
  a.SetConnected(true);  // the caller's record is not the entry

  EXPECT_EQ(status.ToJSON().first,
            R"({"tunnelId":"t","stunnels":[{"address":"a:443","connected":false},)"
            R"({"address":"b:443","connected":true},{"address":"A:443","connected":true}]})");
}

TEST(SessionStatus, WritesNullOrEmptyList) {
  SessionStatus never{.TunnelId = "t", .STunnels = std::nullopt};
  SessionStatus empty{.TunnelId = "t", .STunnels = std::vector<STunnel>{}};
  EXPECT_EQ(never.ToJSON().first, R"({"tunnelId":"t","stunnels":null})");
  EXPECT_EQ(empty.ToJSON().first, R"({"tunnelId":"t","stunnels":[]})");
}

}  // namespace
}  // namespace components
