// The SQLite authorizer behind the keyword checks: it enforces, statement by statement, what an
// operator's grant means (Read never writes, only Admin changes the schema), keeps clients away
// from the system tables, other database files, non-allow-listed PRAGMAs and transaction control.
// One guard per connection; touch it only while holding that connection's mutex.
#pragma once

#include <amberlode/arbitration.h>

#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace amberlode {

class StatementGuard {
 public:
  // Registers the authorizer on `db`. The guard must outlive the connection's use.
  void install(sqlite3* db);

  // While a ClientScope lives, statements are checked against `level`; otherwise they are the
  // service's own and pass. `savepoints` allows SAVEPOINT/RELEASE (inside a Transaction request).
  class ClientScope {
   public:
    ClientScope(StatementGuard& guard, PermissionLevel level, bool savepoints);
    ~ClientScope();
    ClientScope(const ClientScope&) = delete;
    ClientScope& operator=(const ClientScope&) = delete;

   private:
    StatementGuard& guard_;
  };

  // Marks a compile of client SQL (as opposed to work SQLite does while a statement runs).
  void begin_prepare();
  void end_prepare() { preparing_ = false; }

  // Statements that SQLite compiles without consulting the authorizer (bare VACUUM or REINDEX)
  // are judged here by their leading keyword. Gives false and records a reason when refused.
  bool check_compiled(sqlite3_stmt* stmt);

  // Why the last client statement was refused; empty when nothing was refused.
  const std::string& denial() const { return denial_; }
  void clear_denial() { denial_.clear(); }

 private:
  friend int guard_authorize(void*, int, const char*, const char*, const char*, const char*);
  int authorize(int code, const char* a1, const char* a2, const char* db);
  int deny(std::string_view reason);

  bool client_ = false;
  PermissionLevel level_ = PermissionLevel::Read;
  bool savepoints_ = false;
  bool preparing_ = false;
  bool table_ddl_seen_ = false;  // a CREATE/DROP/ALTER TABLE in this compile
  std::string denial_;
};

}  // namespace amberlode
