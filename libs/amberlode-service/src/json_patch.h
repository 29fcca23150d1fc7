// json_patch(target, patch), the RFC 7396 merge patch, with SQLite 3.40's exact answers: its
// output text byte for byte (members in their order, duplicate names, numbers and strings as
// written), its NULLs and its "malformed JSON" error, and its JSON subtype on the result.
// SQLite compares every member name of the target with every one of the patch; ours finds a
// name through a table of the target object's names, built once per object, so that a call is
// linear. Call from the SQL function's thread, as SQLite calls the function.
#pragma once

struct sqlite3_context;
struct sqlite3_value;

namespace amberlode {

class CallLimit;

namespace detail {

// Sets the call's result: the patched JSON, NULL when an argument is NULL, "malformed JSON",
// SQLite's out-of-memory or too-big error, or SQLITE_INTERRUPT once `limit` is reached.
void json_patch(sqlite3_context* ctx, sqlite3_value* target, sqlite3_value* patch,
                const CallLimit& limit);

}  // namespace detail
}  // namespace amberlode
