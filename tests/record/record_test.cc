// Record helpers (creation, lookup of modifiers) and compiled macros.
#include "record/record_dump.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vt::compile;

class RecordHelpers : public vt::LogCaptureTest {};

TEST_F(RecordHelpers, NewRecordIsEmpty) {
    SPF_server_t server{};
    SPF_record_t *r = SPF_record_new(&server, "ignored");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->server, &server);
    EXPECT_EQ(r->version, 0);
    EXPECT_EQ(r->mech_count + r->mod_count + r->dns_mech_count, 0);
    EXPECT_EQ(r->mechs, nullptr);
    EXPECT_EQ(r->mods, nullptr);
    EXPECT_EQ(r->mechs_capacity + r->mechs_length + r->mods_capacity + r->mods_length, 0);
    SPF_record_free(r);
    // Both free functions have to accept null.
    SPF_record_free(nullptr);
    SPF_macro_free(nullptr);
}

// Names match without regard to case on either side, but only as a whole: neither "expx" nor "ex"
// answers to "exp". Of two modifiers with one name the first is returned. An empty "exp=" counts
// as found, with length 0. "redirect" is not found because the compiler stores it as a mechanism,
// not in the modifier block searched here.
TEST_F(RecordHelpers, LookupModifier) {
    const struct {
        const char *text;
        const char *name;
        SPF_errcode_t code;
        const char *data;  // dump of the data found
    } cases[] = {
        {"v=spf1 EXP=a.example", "exp", SPF_E_NONE, "'a.example'"},
        {"v=spf1 exp=a.example", "ExP", SPF_E_NONE, "'a.example'"},
        {"v=spf1 expx=a.example", "exp", SPF_E_MODIFIER_NOT_FOUND, ""},
        {"v=spf1 ex=a.example", "exp", SPF_E_MODIFIER_NOT_FOUND, ""},
        {"v=spf1 exp=a exp=b", "exp", SPF_E_NONE, "'a'"},
        {"v=spf1 foo=x exp-text=%{d}%_ exp=y", "exp-text", SPF_E_NONE, "%3,0,04 ' '"},
        {"v=spf1 -all", "exp", SPF_E_MODIFIER_NOT_FOUND, ""},
        {"v=spf1 redirect=x", "redirect", SPF_E_MODIFIER_NOT_FOUND, ""},
        {"v=spf1 exp=", "exp", SPF_E_NONE, ""},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.text) + " / " + k.name);
        auto c = compile(k.text);
        ASSERT_TRUE(c.record);
        // A pointer and a length that no lookup would produce show whether a failed lookup left
        // both outputs alone, which null and 0 could not.
        SPF_data_t sentinel{};
        SPF_data_t *data = &sentinel;
        size_t len = 12345;
        EXPECT_EQ(SPF_record_lookup_modifier(c.record.get(), k.name, &data, &len), k.code);
        if (k.code != SPF_E_NONE) {
            EXPECT_EQ(data, &sentinel);
            EXPECT_EQ(len, 12345u);
            continue;
        }
        // Found data lies inside the modifier block.
        const auto *p = reinterpret_cast<const unsigned char *>(data);
        EXPECT_GE(p, c.record->mods);
        EXPECT_LE(p + len, c.record->mods + c.record->mods_length);
        EXPECT_EQ(vt::dump_data(p, len), k.data);
    }
}

TEST(RecordHelpersDeathTest, LookupArguments) {
    auto c = compile("v=spf1 exp=x");
    SPF_data_t *data = nullptr;
    size_t len = 0;
    // Each call passes one null and keeps the other arguments valid, so the message must come from
    // the check of that argument.
    EXPECT_DEATH(SPF_record_lookup_modifier(nullptr, "exp", &data, &len), "spf_record is NULL");
    EXPECT_DEATH(SPF_record_lookup_modifier(c.record.get(), nullptr, &data, &len), "mod_name is NULL");
    EXPECT_DEATH(SPF_record_lookup_modifier(c.record.get(), "exp", nullptr, &len), "datap is NULL");
    EXPECT_DEATH(SPF_record_lookup_modifier(c.record.get(), "exp", &data, nullptr), "datalenp is NULL");
}

class CompileMacro : public vt::LogCaptureTest {};

TEST_F(CompileMacro, Table) {
    // Escapes merge into the literal around them, and the lone "%" at the end stays as it is. The
    // last two rows sit on either side of the size limit. 252 characters take 256 bytes with their
    // header and the variable takes 4. With 244 more characters, 248 bytes, the sum is 508 and
    // fits. With 245 the last string needs 249, which gives the 509 in the message, and padding
    // brings the total to 512, above the maximum of 511.
    const struct {
        std::string text;
        SPF_errcode_t code;
        std::string want;  // dump of the data, or the message
    } cases[] = {
        {"Please see http://www.example.net/why.html?sender=%{S}&ip=%{C}&receiver=%{R}", SPF_E_NONE,
         "'Please see http://www.example.net/why.html?sender=' %1,0,06 '&ip=' %5,0,06 "
         "'&receiver=' %10,0,06"},
        {"", SPF_E_NONE, ""},
        {"a b%_c%-d%%e%", SPF_E_NONE, "'a b c%20d%e%'"},
        {"%{c}%{r}%{t}/24", SPF_E_NONE, "%5,0,04 %10,0,04 %6,0,04 '/24'"},
        {"%{q}", SPF_E_BAD_VARIABLE, "E12:Unknown variable 'q' near 'q}'"},
        {"%{d", SPF_E_BAD_DELIMITER, "E14:Invalid delimiter '\\0' near ''"},
        {std::string(256, 'x'), SPF_E_STRING_TOO_LONG,
         "E15:String literal too long (256 chars, 255 max) near 'xxxxxxxxxxxx'"},
        {std::string(252, 'x') + "%{d}" + std::string(244, 'y'), SPF_E_NONE,
         "'" + std::string(252, 'x') + "' %3,0,04 '" + std::string(244, 'y') + "'"},
        {std::string(252, 'x') + "%{d}" + std::string(245, 'y'), SPF_E_TOO_MANY_MODIFIERS,
         "E17:SPF domainspec too long (509 chars, 511 max) near 'xxxxxxxxxxxx'"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text);
        vt::ResponsePtr rp(SPF_response_create(nullptr));
        // This address is only compared, not dereferenced as a macro. It proves that a failed
        // compile leaves the output pointer untouched, so there is nothing to free in that case.
        SPF_macro_t *sentinel = reinterpret_cast<SPF_macro_t *>(&rp);
        SPF_macro_t *m = sentinel;
        // With a null server the text is read as in the default mode, which is why a stray "%" is
        // accepted.
        EXPECT_EQ(SPF_compile_macro(nullptr, rp.get(), &m, k.text.c_str()), k.code);
        if (k.code == SPF_E_NONE) {
            ASSERT_NE(m, sentinel);
            EXPECT_EQ(vt::dump_data(m->data, m->length), k.want);
            EXPECT_TRUE(vt::messages(rp.get()).empty());
            SPF_macro_free(m);
        } else {
            EXPECT_EQ(m, sentinel);
            EXPECT_EQ(vt::messages(rp.get()), std::vector<std::string>{k.want});
        }
    }
}

}  // namespace
