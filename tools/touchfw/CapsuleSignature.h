// The PKCS7 side of a capsule, through the host's libcrypto: who signed it,
// whether the signature verifies the way TouchFmpDxe verifies it, and the
// signing inputs of touchfw capsule read and checked before any signing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace touchfw {

struct SignerName {
  std::string  Subject;   ///< RFC 2253, "CN=...,O=..."
  std::string  Issuer;
};

/// The signers of a PKCS7 signature, named by the certificates it carries
/// (or by issuer alone when it does not carry a signer's certificate).
/// Throws CommandError (kExitUsage) naming Path when the data is not PKCS7
/// signed data.
std::vector<SignerName>
Pkcs7Signers (
  const std::string                &Path,
  const std::vector<std::uint8_t>  &Pkcs7
  );

/// A certificate file, PEM or DER, as DER. Throws CommandError (kExitUsage)
/// naming Path when it cannot be read or holds no certificate.
std::vector<std::uint8_t>
ReadCertificate (
  const std::string  &Path
  );

/// The certificate's subject, RFC 2253.
std::string
CertificateSubject (
  const std::vector<std::uint8_t>  &Der
  );

/// The certificate as PEM text.
std::string
CertificatePem (
  const std::vector<std::uint8_t>  &Der
  );

/// True when Pkcs7 signs Data for a signer that chains to TrustedDer, checked
/// as CryptoPkg's Pkcs7Verify does for FmpDxe: the trusted certificate alone
/// in the store, a partial chain allowed (the trusted certificate need not be
/// a root), no validity dates checked, any certificate purpose.
bool
Pkcs7Verifies (
  const std::vector<std::uint8_t>  &Pkcs7,
  const std::vector<std::uint8_t>  &Data,
  const std::vector<std::uint8_t>  &TrustedDer
  );

/// A signer's certificate and unencrypted private key, as PEM text of our
/// own making.
struct SigningPem {
  std::string  Certificate;
  std::string  Key;
};

/// Reads the signer's key (PEM or DER, unencrypted) and certificate (PEM or
/// DER). Throws CommandError (kExitUsage) naming the file that cannot be
/// read, holds no key or certificate, holds an encrypted key, or when the key
/// is not the certificate's.
SigningPem
ReadSigningPair (
  const std::string  &KeyPath,
  const std::string  &CertificatePath
  );

}  // namespace touchfw
