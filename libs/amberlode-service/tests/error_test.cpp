/*
 * Builds one error through each ServiceError factory used here and compares its two texts.
 * display() puts the kind's fixed prefix before the unchanged message, control characters
 * included; debug_form() wraps the quoted, escaped message in the kind's name.
 */
#include <amberlode/error.h>

#include <gtest/gtest.h>

namespace amberlode {
namespace {

TEST(ServiceError, DisplayPrefixesAndDebugForms) {
  struct Case {
    ServiceError error;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {ServiceError::database("x"), "Database error: x", "Database(\"x\")"},
      {ServiceError::encryption("x"), "Encryption error: x", "Encryption(\"x\")"},
      {ServiceError::authentication("x"), "Authentication failed: x", "Authentication(\"x\")"},
      {ServiceError::permission_denied("x"), "Permission denied: x", "PermissionDenied(\"x\")"},
      {ServiceError::validation("Message too large"), "Validation error: Message too large",
       "Validation(\"Message too large\")"},
      {ServiceError::quota_exceeded("x"), "Quota exceeded: x", "QuotaExceeded(\"x\")"},
      {ServiceError::transport("x"), "Transport error: x", "Transport(\"x\")"},
      {ServiceError::internal(""), "Internal error: ", "Internal(\"\")"},
      {ServiceError::database_not_found("db"), "Database not found: db",
       "DatabaseNotFound(\"db\")"},
      {ServiceError::unknown_operator("SKARROW"), "Unknown operator: SKARROW",
       "UnknownOperator(\"SKARROW\")"},
      {ServiceError::internal("say \"hi\"\nback\\slash\ttab\r\x01\x1f"),
       "Internal error: say \"hi\"\nback\\slash\ttab\r\x01\x1f",
       "Internal(\"say \\\"hi\\\"\\nback\\\\slash\\ttab\\r\\u{1}\\u{1f}\")"},
      // A C1 control is escaped by its code point, not left as two raw bytes.
      {ServiceError::internal("csi\xc2\x9b[2J"), "Internal error: csi\xc2\x9b[2J",
       "Internal(\"csi\\u{9b}[2J\")"},
      {ServiceError::internal(std::string("nul\0x", 5)), std::string("Internal error: nul\0x", 21),
       "Internal(\"nul\\0x\")"},
  };
  for (const auto& c : cases) {
    // The debug form keeps the label on one line even when the message holds newlines or a NUL.
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug_form(), c.debug);
  }
}

}  // namespace
}  // namespace amberlode
