#include "vorna/nat/lan_code.hpp"

#include "vorna/core/sas.hpp"
#include "vorna/nat/labels.hpp"
#include "vorna/transport/peer.hpp"
#include "vorna/transport/trust/sasdh.hpp"

namespace vorna::nat {

std::string lan_sas_code(std::span<const uint8_t, 32> keying_material, std::string_view code,
                         std::string_view own_fingerprint, std::string_view peer_fingerprint) {
  // string_view compares bytes as unsigned, a prefix first.
  const bool own_first = own_fingerprint < peer_fingerprint;
  core::Sha256Hasher h;
  h.update(labels::kLanSas);
  core::hash_len_prefixed(h, code);
  core::hash_len_prefixed(h, own_first ? own_fingerprint : peer_fingerprint);
  core::hash_len_prefixed(h, own_first ? peer_fingerprint : own_fingerprint);
  core::hash_len_prefixed(h, std::span<const uint8_t>(keying_material));
  return core::sas_text(core::sas_value(h.finish()));
}

Result<std::string> lan_sas_keying(const transport::QuicConnection& conn, std::string_view code,
                                   std::string_view own_fingerprint, std::string_view peer_fingerprint) {
  auto ekm = transport::export_sas_keying_material(conn);
  if (!ekm) return fail(std::string(transport::kExportKeyingMaterialFailed));
  auto text = lan_sas_code(*ekm, code, own_fingerprint, peer_fingerprint);
  crypto::secure_wipe(std::span(*ekm));
  return text;
}

}  // namespace vorna::nat
