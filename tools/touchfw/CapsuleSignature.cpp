// PKCS7 signatures and signing inputs through libcrypto.

#include "CapsuleSignature.h"

#include "Commands.h"
#include "Files.h"

#include <fmt/core.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>

namespace touchfw {
namespace {

/// More than any certificate or key file holds.
constexpr std::size_t  kMaxKeyFileBytes = 1u << 20;

// This adapts a libcrypto free function to unique_ptr, so each handle below is released on every
// exit path, throws included.
template <typename T, void (*Free)(T *)>
struct Deleter {
  void operator() (T *Object) const { Free (Object); }
};

using BioPtr   = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr  = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr   = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;

/// Never asks for a passphrase: an encrypted key is refused, not prompted for.
int
NoPassphrase (char *, int, int, void *)
{
  // A negative return makes libcrypto fail the read of an encrypted PEM instead of prompting on
  // the terminal.
  return -1;
}

[[noreturn]] void
Unusable (const std::string &Path, const std::string &Why)
{
  // The error queue is emptied before throwing, so stale libcrypto errors do not reach later
  // calls.
  ERR_clear_error ();
  throw CommandError { kExitUsage, fmt::format ("{}: {}", Path, Why) };
}

BioPtr
MemoryBio (const void *Data, std::size_t Size)
{
  // The memory BIO reads Data in place, so Data must outlive the BIO returned.
  return BioPtr (BIO_new_mem_buf (Data, (int)Size));
}

std::string
BioText (BIO *Bio)
{
  char        *Data = nullptr;
  const long  Size  = BIO_get_mem_data (Bio, &Data);
  // An empty or unwritten BIO gives an empty string.
  return (Size > 0) ? std::string (Data, (std::size_t)Size) : std::string ();
}

std::string
NameText (const X509_NAME *Name)
{
  BioPtr  Out (BIO_new (BIO_s_mem ()));
  X509_NAME_print_ex (Out.get (), Name, 0, XN_FLAG_RFC2253);
  return BioText (Out.get ());
}

X509Ptr
ParseCertificate (const std::vector<std::uint8_t> &Bytes)
{
  BioPtr   Pem  = MemoryBio (Bytes.data (), Bytes.size ());
  // PEM is tried first, then DER.
  X509Ptr  Cert (PEM_read_bio_X509 (Pem.get (), nullptr, NoPassphrase, nullptr));
  if (!Cert) {
    const unsigned char  *Cursor = Bytes.data ();
    Cert.reset (d2i_X509 (nullptr, &Cursor, (long)Bytes.size ()));
  }

  // A failed PEM attempt leaves errors queued even when DER succeeds, so the queue is cleared
  // either way.
  ERR_clear_error ();
  return Cert;
}

X509Ptr
CertificateOf (const std::vector<std::uint8_t> &Der)
{
  const unsigned char  *Cursor = Der.data ();
  return X509Ptr (d2i_X509 (nullptr, &Cursor, (long)Der.size ()));
}

std::vector<std::uint8_t>
DerOf (X509 *Cert)
{
  // The first call only measures the encoding and the second writes it. A failure or a short write
  // gives an empty vector.
  const int  Size = i2d_X509 (Cert, nullptr);
  std::vector<std::uint8_t>  Der ((Size > 0) ? (std::size_t)Size : 0);
  unsigned char              *Cursor = Der.data ();
  if ((Size <= 0) || (i2d_X509 (Cert, &Cursor) != Size)) {
    Der.clear ();
  }

  return Der;
}

/// The signature as a ContentInfo, as CryptoPkg's WrapPkcs7Data makes it:
/// a bare SignedData gets the 19-byte ContentInfo header the signers leave
/// out at times.
std::vector<std::uint8_t>
ContentInfo (const std::vector<std::uint8_t> &P7)
{
  static const std::uint8_t  kSignedDataOid[] = { 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02 };
  constexpr std::size_t      kWrapSize = 19;

  // This recognises a ContentInfo by the signed-data OID at offset 6 (tag 06, length 09), followed
  // by A0 82 at offsets 15 and 16. The 17-byte minimum covers every index read.
  const bool  Wrapped = (P7.size () >= kWrapSize - 2) && (P7[4] == 0x06) && (P7[5] == 0x09)
                        && (std::memcmp (P7.data () + 6, kSignedDataOid, sizeof (kSignedDataOid)) == 0)
                        && (P7[15] == 0xA0) && (P7[16] == 0x82);
  // A result whose outer length would not fit two length bytes is passed on unwrapped.
  if (Wrapped || (P7.size () + kWrapSize - 4 > 0xFFFF)) {
    return P7;
  }

  // The outer length counts everything after its own four header bytes: 6 + 9 + 4 + the payload.
  // For a 1000-byte P7 this gives Outer = 1015 (0x03F7), so the header starts 30 82 03 F7, and A0
  // 82 03 E8 comes before the payload.
  const std::size_t          Outer = P7.size () + kWrapSize - 4;
  std::vector<std::uint8_t>  Out = { 0x30, 0x82, (std::uint8_t)(Outer >> 8), (std::uint8_t)Outer, 0x06, 0x09 };
  Out.insert (Out.end (), std::begin (kSignedDataOid), std::end (kSignedDataOid));
  Out.insert (Out.end (), { 0xA0, 0x82, (std::uint8_t)(P7.size () >> 8), (std::uint8_t)P7.size () });
  Out.insert (Out.end (), P7.begin (), P7.end ());
  return Out;
}

Pkcs7Ptr
ParsePkcs7 (const std::vector<std::uint8_t> &P7)
{
  const std::vector<std::uint8_t>  Info   = ContentInfo (P7);
  const unsigned char              *Cursor = Info.data ();
  Pkcs7Ptr                         Out (d2i_PKCS7 (nullptr, &Cursor, (long)Info.size ()));
  // A signed-data ContentInfo may leave its content out: nothing to read.
  if (Out && (!PKCS7_type_is_signed (Out.get ()) || (Out->d.sign == nullptr))) {
    // Anything that is not signed data with its content present is treated as unparsable, so
    // callers may dereference d.sign.
    Out.reset ();
  }

  ERR_clear_error ();
  return Out;
}

}  // namespace

std::vector<SignerName>
Pkcs7Signers (
  const std::string                &Path,
  const std::vector<std::uint8_t>  &Pkcs7
  )
{
  Pkcs7Ptr  P7 = ParsePkcs7 (Pkcs7);
  if (!P7) {
    Unusable (Path, fmt::format ("authentication: the {} bytes of certificate data are not PKCS7 signed data", Pkcs7.size ()));
  }

  // The certificates carried in the signature are searched by each signer's issuer and serial
  // number. A signer whose certificate is not carried is still listed, with a placeholder subject.
  STACK_OF (PKCS7_SIGNER_INFO)  *Infos = PKCS7_get_signer_info (P7.get ());
  STACK_OF (X509)               *Certs = P7->d.sign->cert;
  std::vector<SignerName>       Names;
  for (int Index = 0; Index < sk_PKCS7_SIGNER_INFO_num (Infos); Index++) {
    PKCS7_ISSUER_AND_SERIAL  *Id   = sk_PKCS7_SIGNER_INFO_value (Infos, Index)->issuer_and_serial;
    X509                     *Cert = (Certs != nullptr) ? X509_find_by_issuer_and_serial (Certs, Id->issuer, Id->serial) : nullptr;
    Names.push_back ({ (Cert != nullptr) ? NameText (X509_get_subject_name (Cert)) : std::string ("(certificate not carried)"),
                       NameText (Id->issuer) });
  }

  // Signed data with no signer info is refused, so a returned list always has at least one name.
  if (Names.empty ()) {
    Unusable (Path, "authentication: the PKCS7 signed data has no signer");
  }

  return Names;
}

std::vector<std::uint8_t>
ReadCertificate (
  const std::string  &Path
  )
{
  // The file is capped at kMaxKeyFileBytes, then normalised to DER whether it was read as PEM or
  // DER.
  X509Ptr  Cert = ParseCertificate (ReadFileBytes (Path, kMaxKeyFileBytes));
  if (!Cert) {
    Unusable (Path, "not an X.509 certificate (PEM or DER)");
  }

  return DerOf (Cert.get ());
}

std::string
CertificateSubject (
  const std::vector<std::uint8_t>  &Der
  )
{
  X509Ptr  Cert = CertificateOf (Der);
  // Bytes that do not parse as a certificate give an empty subject.
  return Cert ? NameText (X509_get_subject_name (Cert.get ())) : std::string ();
}

std::string
CertificatePem (
  const std::vector<std::uint8_t>  &Der
  )
{
  X509Ptr  Cert = CertificateOf (Der);
  BioPtr   Out (BIO_new (BIO_s_mem ()));
  // An unparsable DER gives empty PEM text instead of an error.
  if (Cert) {
    PEM_write_bio_X509 (Out.get (), Cert.get ());
  }

  return BioText (Out.get ());
}

bool
Pkcs7Verifies (
  const std::vector<std::uint8_t>  &Pkcs7,
  const std::vector<std::uint8_t>  &Data,
  const std::vector<std::uint8_t>  &TrustedDer
  )
{
  Pkcs7Ptr  P7      = ParsePkcs7 (Pkcs7);
  X509Ptr   Trusted = CertificateOf (TrustedDer);
  // The store holds only the trusted certificate, so the signer must chain to it using just what
  // the signature carries.
  StorePtr  Store (X509_STORE_new ());
  if (!P7 || !Trusted || !Store || (X509_STORE_add_cert (Store.get (), Trusted.get ()) != 1)) {
    ERR_clear_error ();
    return false;
  }

  // PARTIAL_CHAIN lets a trusted certificate that is not self-signed end the chain. NO_CHECK_TIME
  // ignores validity dates.
  X509_STORE_set_flags (Store.get (), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  // No certificate purpose or key usage is required of the chain.
  X509_STORE_set_purpose (Store.get (), X509_PURPOSE_ANY);
  BioPtr      Content  = MemoryBio (Data.data (), Data.size ());
  // The content is detached and given separately. PKCS7_BINARY checks the bytes as they are, with
  // no text line-ending conversion.
  const bool  Verifies = PKCS7_verify (P7.get (), nullptr, Store.get (), Content.get (), nullptr, PKCS7_BINARY) == 1;
  ERR_clear_error ();
  return Verifies;
}

SigningPem
ReadSigningPair (
  const std::string  &KeyPath,
  const std::string  &CertificatePath
  )
{
  const std::vector<std::uint8_t>  KeyBytes = ReadFileBytes (KeyPath, kMaxKeyFileBytes);
  const std::string                KeyText (KeyBytes.begin (), KeyBytes.end ());
  // This catches both "ENCRYPTED PRIVATE KEY" PEM and a Proc-Type ENCRYPTED header, before any
  // parse is attempted.
  if (KeyText.find ("ENCRYPTED") != std::string::npos) {
    Unusable (KeyPath, "an encrypted private key; touchfw capsule takes the signer's key unencrypted");
  }

  BioPtr  Pem = MemoryBio (KeyBytes.data (), KeyBytes.size ());
  // PEM is tried first; NoPassphrase makes any other encrypted form fail instead of prompting.
  KeyPtr  Key (PEM_read_bio_PrivateKey (Pem.get (), nullptr, NoPassphrase, nullptr));
  if (!Key) {
    // DER is the fallback, with the key type inferred from the encoding.
    const unsigned char  *Cursor = KeyBytes.data ();
    Key.reset (d2i_AutoPrivateKey (nullptr, &Cursor, (long)KeyBytes.size ()));
  }

  if (!Key) {
    Unusable (KeyPath, "not a private key (PEM or DER)");
  }

  // The certificate goes through ReadCertificate, so its errors name CertificatePath. It must then
  // hold the public half of Key.
  X509Ptr  Cert = CertificateOf (ReadCertificate (CertificatePath));
  if (!Cert || (X509_check_private_key (Cert.get (), Key.get ()) != 1)) {
    Unusable (KeyPath, fmt::format ("not the private key of the certificate {}", CertificatePath));
  }

  BioPtr  CertOut (BIO_new (BIO_s_mem ()));
  BioPtr  KeyOut (BIO_new (BIO_s_mem ()));
  // Both are written out again as PEM, the key with no cipher, whatever form they were read in.
  // They are returned as certificate first, then key.
  if ((PEM_write_bio_X509 (CertOut.get (), Cert.get ()) != 1)
      || (PEM_write_bio_PrivateKey (KeyOut.get (), Key.get (), nullptr, nullptr, 0, nullptr, nullptr) != 1))
  {
    Unusable (KeyPath, "the key could not be written for signing");
  }

  ERR_clear_error ();
  return { BioText (CertOut.get ()), BioText (KeyOut.get ()) };
}

}  // namespace touchfw
