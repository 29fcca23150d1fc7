// ServiceError: the one error of the database service. A kind with a fixed display prefix and
// one owned message; the display text is what clients and the log see, the debug form is what the
// process writes on standard error when it stops at start-up.
// A plain value: made by one task and moved to whoever reports it; no locks.
#pragma once

#include <platform/result.h>

#include <string>
#include <string_view>

namespace amberlode {

enum class ServiceErrorKind {
  Database,
  Encryption,
  Authentication,
  PermissionDenied,
  Validation,
  QuotaExceeded,
  Transport,
  Internal,
  DatabaseNotFound,
  UnknownOperator,
};

class ServiceError {
 public:
  ServiceError() = default;
  ServiceError(ServiceErrorKind kind, std::string message)
      : kind_(kind), message_(std::move(message)) {}

  static ServiceError database(std::string m) { return {ServiceErrorKind::Database, std::move(m)}; }
  static ServiceError encryption(std::string m) {
    return {ServiceErrorKind::Encryption, std::move(m)};
  }
  static ServiceError authentication(std::string m) {
    return {ServiceErrorKind::Authentication, std::move(m)};
  }
  static ServiceError permission_denied(std::string m) {
    return {ServiceErrorKind::PermissionDenied, std::move(m)};
  }
  static ServiceError validation(std::string m) {
    return {ServiceErrorKind::Validation, std::move(m)};
  }
  static ServiceError quota_exceeded(std::string m) {
    return {ServiceErrorKind::QuotaExceeded, std::move(m)};
  }
  static ServiceError transport(std::string m) {
    return {ServiceErrorKind::Transport, std::move(m)};
  }
  static ServiceError internal(std::string m) { return {ServiceErrorKind::Internal, std::move(m)}; }
  static ServiceError database_not_found(std::string m) {
    return {ServiceErrorKind::DatabaseNotFound, std::move(m)};
  }
  static ServiceError unknown_operator(std::string m) {
    return {ServiceErrorKind::UnknownOperator, std::move(m)};
  }

  ServiceErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // The kind's prefix immediately followed by the message ("Validation error: Message too large").
  std::string display() const;
  // The kind's name and the quoted message: Validation("Message too large").
  std::string debug_form() const;

  bool operator==(const ServiceError&) const = default;

 private:
  ServiceErrorKind kind_ = ServiceErrorKind::Internal;
  std::string message_;
};

std::string_view display_prefix(ServiceErrorKind kind);
std::string_view kind_name(ServiceErrorKind kind);

template <typename T>
using ServiceResult = platform::Result<T, ServiceError>;

}  // namespace amberlode
