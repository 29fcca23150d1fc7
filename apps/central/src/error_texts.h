// The French details the hub shows after its error prefixes ("Erreur réseau : …", "Réseau : …",
// "Package .vsp invalide … : …") in place of the English texts of libcurl, the system and our
// zip and JSON readers. Each failure kind maps to one fixed text; the English original stays
// for the logs (with_original).
// Thread rule: pure functions, safe from any thread.
#pragma once

#include <platform/json_reader.h>
#include <platform/zip_reader.h>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace central::error_texts {

// What went wrong on the way to a server and back.
enum class Network {
  Refused,         // nothing listens there
  Reset,           // the server cut the connection
  NoReply,         // the server closed without answering
  HostNotFound,    // the name does not resolve
  Unreachable,     // no route to that network or host
  TimedOut,        // a time limit passed
  Certificate,     // the server's certificate is not trusted (or names another host)
  Tls,             // the secure connection could not be set up
  Proxy,           // the proxy could not be reached
  InvalidAddress,  // the address cannot be used
  Abandoned,       // the request was given up on our side
  Other,
};

// "connexion refusée", "délai dépassé (60 s)", "certificat non reconnu", "hôte introuvable"…
// `timeout` is the limit that passed (TimedOut only; whole seconds, rounded up).
std::string network_detail(Network kind, std::chrono::milliseconds timeout = {});
// The kind of a socket or resolver error (Other for what is not a network failure).
Network classify(const boost::system::error_code& ec);

// "réponse trop volumineuse (plus de N octets)".
std::string too_large_detail(std::size_t max_bytes);
// "UTF-8 invalide à l'octet N".
std::string invalid_utf8_detail(std::size_t offset);
// The French reason phrase of an HTTP status ("Introuvable" for 404); "statut inconnu" for a code
// outside the registry.
std::string http_reason(int status);

// "archive ZIP illisible", "entrée chiffrée"… by the reader's error kind.
std::string zip_detail(const platform::zip::Error& error);
// "JSON invalide ligne 1 colonne 1", "champ « id » manquant"… from the reader's message, with
// its position when known.
std::string json_detail(const platform::json::Error& error);

// The log form: the French text, then the English original in parentheses when there is one
// and it differs.
std::string with_original(std::string_view french, std::string_view original);

}  // namespace central::error_texts
