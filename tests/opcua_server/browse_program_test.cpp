// qv-opcua-server browse against the demo server: the tree as people and
// pipelines use it. The demo's variables are listed in the order the server
// gives them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "opcua_server/opcua_support.h"

namespace qv::test::opcua {
namespace {

// Runs the browse subcommand against the endpoint of the inherited server_, so that a test names
// only the options it is about.
class BrowseProgram : public DemoServerSuite {
 protected:
  ProgramRun browse(const std::vector<std::string>& extra) const {
    std::vector<std::string> args{"browse", "--endpoint", server_->endpoint(), "--timeout", "10"};
    args.insert(args.end(), extra.begin(), extra.end());
    return home_.run(args);
  }

  // GoogleTest builds a new fixture object for each test, so no two tests share an OwnerHome.
  OwnerHome home_;
};

// Gives the first node with this id, or nullptr when there is none. The pointer leads into answer,
// so it holds only while answer lives and is not changed. Both "nodes" and each node's "nodeId"
// must be present, because the const operator[] does not add a missing key.
const nlohmann::json* find_node(const nlohmann::json& answer, const std::string& node_id) {
  for (const auto& node : answer["nodes"]) {
    if (node["nodeId"] == node_id) return &node;
  }
  return nullptr;
}

struct VariableCase {
  const char* name;
  const char* data_type;
  int value_rank;
};

// The order matters: the table test compares row 2 + i with entry i. A value rank of -1 means a
// scalar and 1 an array of one dimension, which is why Samples differs from the rest.
const VariableCase kVariables[] = {
    {"Temperature", "Double", -1}, {"Pressure", "Double", -1},   {"Counter", "Int32", -1},
    {"Status", "String", -1},      {"FastCounter", "Int32", -1}, {"Sine", "Double", -1},
    {"Samples", "Double", 1},
};

TEST_F(BrowseProgram, JsonListsTheDemoTreeWithBothNodeIdForms) {
  // Two levels are just enough: the folder is at depth 1 and its variables are at depth 2.
  ProgramRun run = browse({"--depth", "2", "--json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto answer = nlohmann::json::parse(run.out);
  EXPECT_EQ(answer["start"]["nodeId"], "i=85");
  // Namespace 0 belongs to the OPC UA standard itself. Its short ids carry no "ns=" part, while
  // the long form still spells out the URI.
  EXPECT_EQ(answer["start"]["nsuNodeId"], "nsu=http://opcfoundation.org/UA/;i=85");
  EXPECT_EQ(answer["truncated"], false);
  // i=2253 is the standard's Server object. An object has no Value attribute, hence readable is
  // false here and true for the variables below.
  const nlohmann::json* server = find_node(answer, "i=2253");
  ASSERT_NE(server, nullptr) << run.out;
  EXPECT_EQ((*server)["nodeClass"], "Object");
  EXPECT_EQ((*server)["readable"], false);

  // The demo's folder, and its variables one level further down.
  const nlohmann::json* folder = nullptr;
  // The folder is found by its display name, so its own id is not assumed here. The pointer leads
  // into answer, as with find_node.
  for (const auto& node : answer["nodes"]) {
    if (node["displayName"] == "QvDemo") folder = &node;
  }
  ASSERT_NE(folder, nullptr) << run.out;
  EXPECT_EQ((*folder)["depth"], 1);
  EXPECT_EQ((*folder)["parent"], "i=85");
  // The namespace URI is taken from the folder's own id rather than written down here. For
  // "nsu=urn:demo;i=1000" the semicolon is at 12, so substr(4, 8) gives "urn:demo". The variables
  // must then carry the same URI.
  const std::string folder_nsu = (*folder)["nsuNodeId"];
  const std::string uri = folder_nsu.substr(4, folder_nsu.find(';') - 4);
  for (const VariableCase& v : kVariables) {
    SCOPED_TRACE(v.name);
    const nlohmann::json* node = find_node(answer, std::string("ns=1;s=") + v.name);
    ASSERT_NE(node, nullptr) << run.out;
    EXPECT_EQ((*node)["nsuNodeId"], "nsu=" + uri + ";s=" + v.name);
    EXPECT_EQ((*node)["browseName"], std::string("1:") + v.name);
    EXPECT_EQ((*node)["displayName"], v.name);
    EXPECT_EQ((*node)["nodeClass"], "Variable");
    EXPECT_EQ((*node)["dataType"], v.data_type);
    EXPECT_EQ((*node)["valueRank"], v.value_rank);
    EXPECT_EQ((*node)["readable"], true);
    EXPECT_EQ((*node)["parent"], (*folder)["nodeId"]);
    EXPECT_EQ((*node)["depth"], 2);
  }

  // Both texts go into a read's nodes as they are, and name the same variable.
  nlohmann::json nodes = {{"ns", find_node(answer, "ns=1;s=Status")->at("nodeId")},
                          {"nsu", find_node(answer, "ns=1;s=Status")->at("nsuNodeId")}};
  // The lookups of Status above can be dereferenced because the loop has already asserted that
  // each variable is there. The keys "ns" and "nsu" are labels chosen here, and the answer returns
  // each value under its label.
  ProgramRun read = home_.read(server_->endpoint(), nodes.dump(), {"--timeout", "10"});
  ASSERT_EQ(read.exit_code, 0) << read.err;
  auto values = nlohmann::json::parse(read.out);
  EXPECT_EQ(values["ns"]["value"], "running");
  EXPECT_EQ(values["nsu"]["value"], "running");
}

TEST_F(BrowseProgram, TableShowsEachNodeUnderItsParent) {
  // Starting at the folder itself makes its variables the first level, so depth 1 reaches them.
  ProgramRun run = browse({"--node", "ns=1;i=1000", "--depth", "1"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < run.out.size();) {
    std::size_t end = run.out.find('\n', at);
    lines.push_back(run.out.substr(at, end - at));
    at = end + 1;
  }
  // The 2 stands for the heading and the row of the start node, so seven variables make nine
  // lines. This has to be an ASSERT, since the loop below indexes lines[2 + i] without another
  // check.
  ASSERT_EQ(lines.size(), 2u + std::size(kVariables)) << run.out;
  EXPECT_TRUE(lines[0].starts_with("NODEID")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("ns=1;i=1000")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("QvDemo (1:QvDemo)")) << lines[1];
  for (std::size_t i = 0; i < std::size(kVariables); ++i) {
    SCOPED_TRACE(kVariables[i].name);
    const std::string& line = lines[2 + i];
    EXPECT_TRUE(line.starts_with(std::string("ns=1;s=") + kVariables[i].name)) << line;
    // The prefix check above would also accept a longer id, such as ns=1;s=Counter2 for Counter.
    // The space after the name rules that out.
    EXPECT_NE(line.find(std::string(";s=") + kVariables[i].name + " "), std::string::npos) << line;
    EXPECT_NE(line.find(std::string(" ") + kVariables[i].data_type + " "), std::string::npos)
        << line;
    // At least two spaces must stand before the display name, as in "  Counter (1:Counter)". The
    // start node's row is checked without them.
    EXPECT_TRUE(
        line.ends_with(std::string("  ") + kVariables[i].name + " (1:" + kVariables[i].name + ")"))
        << line;
  }
}

TEST_F(BrowseProgram, MaxNodesCutsTheTreeAndSaysSo) {
  // The limit is sure to bite: the folder and its seven variables alone make eight nodes within
  // two levels, and only four are allowed. Reaching the limit is still a success, so the exit code
  // stays 0.
  ProgramRun json = browse({"--depth", "3", "--max-nodes", "4", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  auto answer = nlohmann::json::parse(json.out);
  EXPECT_EQ(answer["nodes"].size(), 4u);
  EXPECT_EQ(answer["truncated"], true);

  // The table has no field for the cut, so a closing line reports it instead.
  ProgramRun table = browse({"--depth", "3", "--max-nodes", "4"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  EXPECT_EQ(last_line(table.out), "(cut at --max-nodes 4: the tree has more nodes)");
}

// Only the end of the message is compared, so the text before it may vary.
struct StartCase {
  const char* node;
  const char* reason_ending;
};

// The three cases fail for different reasons: a well-formed id that the server does not know, a
// namespace URI that it does not have, and text that is no id at all.
TEST_F(BrowseProgram, UnusableStartNodeFailsWithTheReason) {
  const StartCase cases[] = {
      {"ns=1;s=NoSuchNode", "has no node ns=1;s=NoSuchNode (BadNodeIdUnknown)"},
      {"nsu=urn:qv-test:absent;s=X", "has no namespace for nsu=urn:qv-test:absent;s=X"},
      {"not a node id", "'not a node id' is not a NodeId"},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.node);
    ProgramRun run = browse({"--node", c.node});
    EXPECT_EQ(run.exit_code, 1);
    // Standard output stays empty on failure, so a pipeline never takes an error message for a
    // result.
    EXPECT_EQ(run.out, "");
    std::string line = last_line(run.err);
    EXPECT_TRUE(line.starts_with("qv-opcua-server: ")) << line;
    EXPECT_TRUE(line.ends_with(c.reason_ending)) << line;
  }
}

}  // namespace
}  // namespace qv::test::opcua
