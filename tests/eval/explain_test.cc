// Explanations: the record's exp-text, the TXT record its exp names, the
// server's default, the fixed sentence; the warnings on the way; and the
// expansion of a record's modifier.
#include "eval/eval_fixture.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

using vt::EvalTest;
using vt::RecordPtr;
using vt::ResponsePtr;

const char kZone[] = R"(
explain.example.org TXT "Host %{i} may not send for %{d}"
two.example.org     TXT "first text"
two.example.org     TXT "second text"
gone.example.org    NXDOMAIN
down.example.org    SERVFAIL
nodata.example.org  NODATA
badmacro.example.org TXT "bad %{z} macro"
)";

// A layer over the zone for answers the in-memory layer never gives:
// success without records, a permanent failure, a status outside the
// resolver's range.
SPF_dns_rr_t *empty_lookup(SPF_dns_server_t *layer, const char *domain, int type, int cache) {
    // These names are answered by this layer itself and are not passed down. The zone below counts
    // no lookup for them, which is why the AnswerWithoutRecords case expects 0 lookups.
    const struct {
        const char *name;
        int herrno;
    } odd[] = {{"empty.example.org", SPF_DNS_NETDB_SUCCESS},
               {"refused.example.org", SPF_DNS_NO_RECOVERY},
               {"weird.example.org", 9}};
    for (const auto &o : odd) {
        // The name is compared exactly, case included, and the query type is ignored. The null
        // test comes first because strcmp must not be given a null pointer.
        if (domain != nullptr && strcmp(domain, o.name) == 0)
            return SPF_dns_rr_new_for(layer, domain, type, 0, o.herrno);
    }
    return SPF_dns_lookup(layer->layer_below, domain, type, cache);
}
// Releases just the struct from calloc. The name is a string literal, and the layer below is not
// touched here.
void empty_destroy(SPF_dns_server_t *layer) { free(layer); }

class ExplainTest : public EvalTest {
  protected:
    // The base SetUp has to run first, since it provides the server, the zone layer and the
    // request used below. The extra layer then goes on top of the loaded zone, so a name outside
    // the odd list still gets the zone's answer.
    void SetUp() override {
        EvalTest::SetUp();
        Zone(kZone);
        // calloc leaves the members not assigned below null or zero, and it pairs with the free in
        // empty_destroy.
        auto *top = static_cast<SPF_dns_server_t *>(calloc(1, sizeof(SPF_dns_server_t)));
        top->lookup = empty_lookup;
        top->destroy = empty_destroy;
        top->layer_below = zone_;
        top->name = "empty";
        server_->resolver = top;
        SPF_response_t *r = nullptr;
        // Upper-case macro letters ask for URL escaping. In the expected default text the sender
        // therefore reads user%40example.org, while the address and the receiving domain hold only
        // characters that stay as they are.
        ASSERT_EQ(SPF_server_set_explanation(server_, "Default for %{S} from %{C} at %{R}", &r),
                  SPF_E_NONE);
        SPF_response_destroy(r);
        // These tests call SPF_explanation_get directly, so the current domain that Evaluate would
        // set has to be set here. Without it the call ends as in NoCurrentDomain.
        request_->current_domain = request_->sender_domain;
    }

    // The explanation of a record text; messages of the response as
    // "code:text" lines.
    SPF_errcode_t Explain(const std::string &record, std::string *text,
                          std::string *messages = nullptr) {
        RecordPtr rec = Compile(record);
        ResponsePtr r(SPF_response_create(request_));
        char *buf = nullptr;
        size_t len = 0;
        // The record is not evaluated: its -all does not run, and the lookups counted afterwards
        // belong to the explanation alone. The text also comes back bare, without the " : Reason:
        // ..." tail that a concluded response adds.
        SPF_errcode_t err = SPF_explanation_get(server_, request_, r.get(), rec.get(), &buf, &len);
        *text = buf != nullptr ? buf : "(no buffer)";
        free(buf);
        if (messages != nullptr) *messages = Messages(r.get());
        return err;
    }
    // Writes one line per message, E for errors and W for the rest, followed by the code. A blank
    // exp domain, for example, gives "W2:Explanation is blank!".
    static std::string Messages(SPF_response_t *r) {
        std::string out;
        for (int i = 0; i < SPF_response_message_count(r); ++i) {
            SPF_error_t *e = SPF_response_get_message(r, i);
            out += (SPF_error_is_error(e) ? "E" : "W") + std::to_string(SPF_error_get_code(e)) +
                   ":" + SPF_error_get_text(e) + "\n";
        }
        return out;
    }
};

TEST_F(ExplainTest, Sources) {
    const std::string fallback = "Default for user%40example.org from 192.0.2.1 at mx.example.net";
    const struct {
        const char *name;
        const char *record;
        std::string want;
        std::string messages;
        // Queries that reach the zone. An exp-text that expands needs none; one that fails on
        // %{h}, because no HELO is set, goes on to exp and costs one. When %{h} stands in the exp
        // domain itself there is no name to ask for, so the count stays 0.
        long lookups;
    } cases[] = {
        {"ExpDomain", "v=spf1 -all exp=explain.%{d}", "Host 192.0.2.1 may not send for example.org",
         "", 1},
        {"ExpTextWins", "v=spf1 -all exp=explain.%{d} exp-text=Not%_from%_%{i}",
         "Not from 192.0.2.1", "", 0},
        {"ExpTextFailsThenExp", "v=spf1 -all exp-text=%{h} exp=explain.%{d}",
         "Host 192.0.2.1 may not send for example.org", "", 1},
        {"NoExp", "v=spf1 -all", fallback, "", 0},
        {"FirstTxtRecord", "v=spf1 -all exp=two.example.org", "first text", "", 1},
        {"NoSuchDomain", "v=spf1 -all exp=gone.example.org", fallback, "", 1},
        {"TryAgain", "v=spf1 -all exp=down.example.org", fallback, "", 1},
        {"NoData", "v=spf1 -all exp=nodata.example.org", fallback, "", 1},
        {"AnswerWithoutRecords", "v=spf1 -all exp=empty.example.org", fallback,
         "W2:No TXT records returned from DNS lookup\n", 0},
        {"BlankDomain", "v=spf1 -all exp=", fallback, "W2:Explanation is blank!\n", 0},
        {"DomainExpansionFails", "v=spf1 -all exp=%{h}.example.org", fallback, "", 0},
    };
    for (const auto &c : cases) {
        // The counters add up over the whole test, so each case starts from zero.
        ResetLookups();
        std::string text, messages;
        // Every row expects SPF_E_NONE: a source that gives no text is passed over for the next
        // one and does not turn into an error code.
        EXPECT_EQ(Explain(c.record, &text, &messages), SPF_E_NONE) << c.name;
        EXPECT_EQ(text, c.want) << c.name;
        EXPECT_EQ(messages, c.messages) << c.name;
        EXPECT_EQ(AllLookups(), c.lookups) << c.name;
    }
}

// A TXT text that does not compile leaves the compiler's errors in the
// response and gives the default; a permanent DNS failure is reported
// through the warning channel, not the response.
TEST_F(ExplainTest, UnusableAnswers) {
    std::string text, messages;
    EXPECT_EQ(Explain("v=spf1 -all exp=badmacro.example.org", &text, &messages), SPF_E_NONE);
    EXPECT_EQ(text, "Default for user%40example.org from 192.0.2.1 at mx.example.net");
    // rfind with position 0 is a prefix test, so this asks only that the first message is an
    // error. Its code and wording are left open.
    EXPECT_EQ(messages.rfind("E", 0), 0u) << messages;

    // One name answers with a defined permanent failure, the other with status 9. Both must give
    // the default text, an empty message list and the same logged warning.
    for (const char *domain : {"refused.example.org", "weird.example.org"}) {
        EXPECT_EQ(Explain(std::string("v=spf1 -all exp=") + domain, &text, &messages), SPF_E_NONE);
        EXPECT_EQ(text, "Default for user%40example.org from 192.0.2.1 at mx.example.net");
        EXPECT_EQ(messages, "");
        ExpectLog("warning", "unknown DNS lookup error code");
    }
}

// The failing expansion's code is returned: here the TXT text needs the
// HELO name, which the request lacks.
TEST_F(ExplainTest, ExpansionCodeReturned) {
    Zone("helo.example.org TXT \"HELO was %{h}\"\n");
    std::string text;
    // This differs from an exp domain that fails to expand, which falls back to the default. Here
    // the TXT text was found and compiled, so the code of its own expansion reaches the caller.
    EXPECT_EQ(Explain("v=spf1 -all exp=helo.example.org", &text), SPF_E_UNINITIALIZED);
    ASSERT_EQ(SPF_request_set_helo(request_, "mail.example.org"), SPF_E_NONE);
    EXPECT_EQ(Explain("v=spf1 -all exp=helo.example.org", &text), SPF_E_NONE);
    EXPECT_EQ(text, "HELO was mail.example.org");
}

// Without a default explanation the fixed sentence is used, in a buffer of
// at least 38 bytes; the built-in default names the sender, client and
// receiver.
TEST_F(ExplainTest, FixedSentenceAndBuiltInDefault) {
    RecordPtr rec = Compile("v=spf1 -all");
    ResponsePtr r(SPF_response_create(request_));
    // SetUp installed a default, so it is freed by hand to reach the last resort. The pointer is
    // cleared as well, so that nothing later uses or frees the old macro.
    SPF_macro_free(server_->explanation);
    server_->explanation = nullptr;
    // The buffer must come from malloc because the call may enlarge it. Ten bytes are too few on
    // purpose: the sentence has 37 characters and needs 38 bytes with its terminator.
    char *buf = static_cast<char *>(malloc(10));
    size_t len = 10;
    EXPECT_EQ(SPF_explanation_get(server_, request_, r.get(), rec.get(), &buf, &len), SPF_E_NONE);
    EXPECT_STREQ(buf, "SPF failure: no explanation available");
    EXPECT_GE(len, 38u);
    free(buf);

    // SetUp replaced the default of server_, so the built-in one is looked for on a new server.
    // The record has neither exp nor exp-text, so nothing has to be looked up through this
    // server's resolver.
    SPF_server_t *fresh = SPF_server_new(SPF_DNS_RESOLV, 0);
    SPF_server_set_receiving_domain(fresh, "mx.example.net");
    SPF_request_t *sr = SPF_request_new(fresh);
    SPF_request_parse_client_ipv4(sr, "192.0.2.1");
    SPF_request_set_sender(sr, "user@example.org");
    sr->current_domain = sr->sender_domain;
    ResponsePtr r2(SPF_response_create(sr));
    buf = nullptr;
    len = 0;
    EXPECT_EQ(SPF_explanation_get(fresh, sr, r2.get(), rec.get(), &buf, &len), SPF_E_NONE);
    const std::string text = buf;
    EXPECT_EQ(text.rfind("Please see http://", 0), 0u) << text;
    const std::string tail = "/why.html?sender=user%40example.org&ip=192.0.2.1&receiver=mx.example.net";
    // Guards the subtraction below: with a text shorter than the tail, the unsigned difference
    // would wrap around and substr would throw.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    free(buf);
    // The response was created for sr, so it goes before the request, and the request before its
    // server. Left to the end of the scope, r2 would be destroyed after both.
    r2.reset();
    SPF_request_free(sr);
    SPF_server_free(fresh);
}

// Without a current domain nothing is looked up and the buffer is left.
TEST_F(ExplainTest, NoCurrentDomain) {
    request_->current_domain = nullptr;
    // The exp-text is a plain literal that needs neither DNS nor a domain, and still the call is
    // refused. The current domain is thus required before any source is tried.
    RecordPtr rec = Compile("v=spf1 -all exp-text=x");
    ResponsePtr r(SPF_response_create(request_));
    // A heap copy, as the call is allowed to replace the buffer. The length 5 is "kept" with its
    // terminator, and both values must come back unchanged.
    char *buf = strdup("kept");
    size_t len = 5;
    EXPECT_EQ(SPF_explanation_get(server_, request_, r.get(), rec.get(), &buf, &len),
              SPF_E_NOT_CONFIGURED);
    EXPECT_STREQ(buf, "kept");
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(Messages(r.get()), "W25:Could not identify current domain for explanation\n");
    free(buf);
}

TEST_F(ExplainTest, ExpandModifier) {
    const struct {
        const char *record;
        const char *name;
        SPF_errcode_t err;
        // Null where an error is expected; the buffer is then not looked at. The rows show that
        // names match in either case but only as a whole (expx is not exp), that the first of two
        // equal modifiers wins, that an empty value expands to an empty text, and that redirect is
        // not found this way.
        const char *want;
    } cases[] = {
        {"v=spf1 EXP=a.%{d}", "exp", SPF_E_NONE, "a.example.org"},
        {"v=spf1 exp=a.example", "EXP", SPF_E_NONE, "a.example"},
        {"v=spf1 expx=a.example", "exp", SPF_E_MODIFIER_NOT_FOUND, nullptr},
        {"v=spf1 exp=first exp=second", "exp", SPF_E_NONE, "first"},
        {"v=spf1 exp=", "exp", SPF_E_NONE, ""},
        {"v=spf1 -all", "exp", SPF_E_MODIFIER_NOT_FOUND, nullptr},
        {"v=spf1 redirect=x.example", "redirect", SPF_E_MODIFIER_NOT_FOUND, nullptr},
        {"v=spf1 exp=%{h}", "exp", SPF_E_UNINITIALIZED, nullptr},
    };
    for (const auto &c : cases) {
        RecordPtr rec = Compile(c.record);
        char *buf = nullptr;
        size_t len = 0;
        // The response argument is null here, so this call has to work without one even where the
        // expansion fails.
        EXPECT_EQ(SPF_record_expand_modifier(server_, request_, nullptr, rec.get(), c.name, &buf,
                                             &len),
                  c.err)
            << c.record;
        if (c.want != nullptr) {
            EXPECT_STREQ(buf, c.want) << c.record;
        }
        free(buf);
    }
}

using ExplainDeathTest = ExplainTest;

// Each call leaves out exactly one argument, so the message must name that one. EXPECT_DEATH runs
// its statement in a child process, which leaves buf, len and the objects here as they were for
// the next call.
TEST_F(ExplainDeathTest, RequiredArguments) {
    RecordPtr rec = Compile("v=spf1 -all");
    ResponsePtr r(SPF_response_create(request_));
    char *buf = nullptr;
    size_t len = 0;
    SPF_record_t *rp = rec.get();
    EXPECT_DEATH(SPF_explanation_get(nullptr, request_, r.get(), rp, &buf, &len), "spf_server is NULL");
    EXPECT_DEATH(SPF_explanation_get(server_, nullptr, r.get(), rp, &buf, &len), "spf_request is NULL");
    EXPECT_DEATH(SPF_explanation_get(server_, request_, nullptr, rp, &buf, &len), "spf_response is NULL");
    EXPECT_DEATH(SPF_explanation_get(server_, request_, r.get(), nullptr, &buf, &len), "spf_record is NULL");
    EXPECT_DEATH(SPF_explanation_get(server_, request_, r.get(), rp, nullptr, &len), "bufp is NULL");
    EXPECT_DEATH(SPF_explanation_get(server_, request_, r.get(), rp, &buf, nullptr), "buflenp is NULL");
    EXPECT_DEATH(SPF_record_expand_modifier(server_, request_, r.get(), nullptr, "exp", &buf, &len),
                 "spf_record is NULL");
    EXPECT_DEATH(SPF_record_expand_modifier(server_, request_, r.get(), rp, nullptr, &buf, &len),
                 "mod_name is NULL");
}

}  // namespace
