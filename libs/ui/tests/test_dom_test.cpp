// The test host's DOM refuses what the page would not apply and says so: every screen test ends
// with dom_errors() empty, so a malformed patch must leave a record, with the operation's place
// in its batch. One table: a batch applied after the same small tree, and the exact records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../src/test_dom.h"

namespace {

using ui::detail::TestDom;
using Errors = std::vector<std::string>;

// <div id 1> holding the text node 2.
constexpr char kTree[] =
    R"([["element",1,"div"],["text",2,"hi"],["insert",0,1,0],["insert",1,2,0]])";

// A refused operation does not end its batch: in "insertions", op 5 creates node 3 without a
// record and op 6 still runs, so the records go from op 4 to op 6. The expected texts also fix the
// order of the checks: "bogus" is reported for its missing id first, then for an unknown node such
// as 77, and as an unknown operation only on a node that exists.
TEST(TestDom, RecordsEveryOperationItCannotApply) {
  struct Case {
    const char* name;
    const char* batch;
    Errors errors;
  } cases[] = {
      {"well-formed",
       R"([["attr",1,"class","c"],["settext",2,"yo"],["focus",1],["remove",2]])",
       {}},
      {"not a batch", R"({"op":"insert"})", {"op 0: batch is not a JSON array"}},
      {"not an operation",
       R"([7,[],[1]])",
       {"op 0: operation is not an array starting with its name",
        "op 1: operation is not an array starting with its name",
        "op 2: operation is not an array starting with its name"}},
      {"no node id",
       R"([["element"],["attr",-1,"a","b"],["bogus"]])",
       {"op 0: element without a node id", "op 1: attr without a node id",
        "op 2: bogus without a node id"}},
      {"unknown node",
       R"([["focus",99],["bogus",77],["remove",88]])",
       {"op 0: focus names unknown node 99", "op 1: bogus names unknown node 77",
        "op 2: remove names unknown node 88"}},
      {"unknown operation on a known node", R"([["bogus",1]])", {"op 0: unknown operation bogus"}},
      {"creation",
       R"([["element",1,"p"],["element",0,"p"],["text",9]])",
       {"op 0: element 1 cannot be created", "op 1: element 0 cannot be created",
        "op 2: text 9 cannot be created"}},
      {"attributes and text",
       R"([["attr",2,"a","b"],["attr",1,"a"],["rmattr",1],["settext",1,"x"]])",
       {"op 0: bad attr on node 2", "op 1: bad attr on node 1", "op 2: bad rmattr on node 1",
        "op 3: bad settext on node 1"}},
      {"properties",
       R"([["prop",1],["prop",1,"other",1],["prop",1,"value",1],["prop",1,"value","v","x"]])",
       {"op 0: bad prop on node 1", "op 1: unknown prop on node 1", "op 2: unknown prop on node 1",
        "op 3: bad prop on node 1"}},
      {"insertions",
       R"([["insert",1],["insert",1,99,0],["insert",1,1,0],["insert",2,1,0],["insert",1,0,0],)"
       R"(["element",3,"p"],["insert",1,3,77]])",
       {"op 0: bad insert", "op 1: insert of 99 into 1 before 0 impossible",
        "op 2: insert of 1 into 1 before 0 impossible",
        "op 3: insert of 1 into 2 before 0 impossible",
        "op 4: insert of 0 into its own descendant 1",
        "op 6: insert of 3 into 1 before 77 impossible"}},
      {"listeners and the mount point",
       R"([["listen",2,"click"],["unlisten",1],["remove",0]])",
       {"op 0: bad listen on node 2", "op 1: bad unlisten on node 1",
        "op 2: remove of the mount point"}},
  };
  for (const auto& c : cases) {
    // All cases fail at the same source lines, so the trace is what names the one at fault.
    SCOPED_TRACE(c.name);
    // A new DOM for each case, because batches change the tree: "well-formed" removes node 2,
    // which later cases still address.
    TestDom dom;
    // Leaves node 2 inside node 1 inside mount point 0, which is why inserting 0 into 1 is refused
    // as a descendant.
    dom.apply(kTree);
    // A record left by the setup would mix with the case's own; a failure here ends the whole
    // test, later cases included.
    ASSERT_TRUE(dom.errors().empty());
    // Places count from 0 again in this second batch; the four setup operations do not shift them.
    dom.apply(c.batch);
    // Compares the whole list, so a missing, extra or reordered record fails, yet the remaining
    // cases still run.
    EXPECT_EQ(dom.errors(), c.errors);
  }
}

}  // namespace
