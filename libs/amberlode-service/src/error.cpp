/*
 * Turns a service error into text in two forms. display() puts a readable prefix before the
 * message, while debug_form() wraps the quoted message in the kind's name. Each form takes its
 * words from its own switch over the kind, so a new kind needs an entry in both.
 */
#include <amberlode/error.h>

#include <platform/log.h>

#include <fmt/format.h>

namespace amberlode {

std::string_view display_prefix(ServiceErrorKind kind) {
  switch (kind) {
    case ServiceErrorKind::Database:
      return "Database error: ";
    case ServiceErrorKind::Encryption:
      return "Encryption error: ";
    case ServiceErrorKind::Authentication:
      return "Authentication failed: ";
    case ServiceErrorKind::PermissionDenied:
      return "Permission denied: ";
    case ServiceErrorKind::Validation:
      return "Validation error: ";
    case ServiceErrorKind::QuotaExceeded:
      return "Quota exceeded: ";
    case ServiceErrorKind::Transport:
      return "Transport error: ";
    case ServiceErrorKind::Internal:
      return "Internal error: ";
    case ServiceErrorKind::DatabaseNotFound:
      return "Database not found: ";
    case ServiceErrorKind::UnknownOperator:
      return "Unknown operator: ";
  }
  // Reached only by a value that matches no case, such as one cast from an integer. With no
  // default in the switch, a compiler that warns about unhandled enumerators can point out a
  // missing kind.
  return "Internal error: ";
}

// Spelled exactly as the enumerators, so the display prefixes cannot be built from these names:
// Authentication is shown as "Authentication failed: ", not as an "error".
std::string_view kind_name(ServiceErrorKind kind) {
  switch (kind) {
    case ServiceErrorKind::Database:
      return "Database";
    case ServiceErrorKind::Encryption:
      return "Encryption";
    case ServiceErrorKind::Authentication:
      return "Authentication";
    case ServiceErrorKind::PermissionDenied:
      return "PermissionDenied";
    case ServiceErrorKind::Validation:
      return "Validation";
    case ServiceErrorKind::QuotaExceeded:
      return "QuotaExceeded";
    case ServiceErrorKind::Transport:
      return "Transport";
    case ServiceErrorKind::Internal:
      return "Internal";
    case ServiceErrorKind::DatabaseNotFound:
      return "DatabaseNotFound";
    case ServiceErrorKind::UnknownOperator:
      return "UnknownOperator";
  }
  return "Internal";
}

std::string ServiceError::display() const {
  std::string out(display_prefix(kind_));
  out += message_;
  return out;
}

std::string ServiceError::debug_form() const {
  // A Validation error thus starts as "Validation" and ends up as the kind with the message in
  // parentheses.
  std::string out(kind_name(kind_));
  out += '(';
  platform::log::append_debug_quoted(out, message_);
  out += ')';
  return out;
}

}  // namespace amberlode
