#pragma once
// What the player is told when a request got no answer: one Spanish sentence
// per kind of failure a player can act on (the name does not resolve, nothing
// answers, the answer is too late, the secure connection fails, a proxy is in
// the way). libcurl's own code and text stay with the error as its cause.
// Pure text functions; thread-safe.

#include <string_view>

namespace ostmere {

// How one request ended before a response head arrived.
struct SendFailure {
    int curl_code = 0;       // libcurl's CURLcode; the client's own limits count as its timeout code
    long proxy_status = 0;   // the proxy's answer to a CONNECT tunnel request; 0: none
};

// The sentence for `failure`:
//   "No se encontró el servidor de actualizaciones": the host name does not resolve;
//   "No se encontró el proxy": the proxy's name does not resolve;
//   "No se pudo conectar con el servidor de actualizaciones": no connection;
//   "El proxy no dejó pasar la conexión con el servidor de actualizaciones":
//     the proxy refused the tunnel or failed its handshake;
//   "El servidor de actualizaciones no respondió a tiempo": a time limit passed;
//   "No se pudo establecer una conexión segura con el servidor de
//     actualizaciones": TLS failed (handshake, certificate, host name);
//   "No se pudo comunicar con el servidor de actualizaciones": anything else.
[[nodiscard]] std::string_view send_failure_text(const SendFailure& failure);

}  // namespace ostmere
