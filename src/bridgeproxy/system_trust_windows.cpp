#include <windows.h>
// needs windows.h first
#include <wincrypt.h>

#include <openssl/x509.h>

#include "bridgeproxy/system_trust.h"

namespace bridgeproxy {

void addSystemRoots(boost::asio::ssl::context& context) {
  boost::system::error_code ignored;  // an empty store makes every handshake fail verification, which is the report
  context.set_default_verify_paths(ignored);
  X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) return;
  for (PCCERT_CONTEXT certificate = CertEnumCertificatesInStore(roots, nullptr); certificate != nullptr;
       certificate = CertEnumCertificatesInStore(roots, certificate)) {
    const unsigned char* der = certificate->pbCertEncoded;
    if (X509* parsed = d2i_X509(nullptr, &der, static_cast<long>(certificate->cbCertEncoded))) {
      X509_STORE_add_cert(store, parsed);  // a duplicate is refused, harmlessly
      X509_free(parsed);
    }
  }
  CertCloseStore(roots, 0);
}

}  // namespace bridgeproxy
