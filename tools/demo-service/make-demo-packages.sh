#!/usr/bin/env bash
# Builds the demo product's packages of 1.0.0 and 1.1.0, signed and notarized by a demo
# installer authority and notary made now, and makes an install tree trust exactly them.
#
#   make-demo-packages.sh BUILD_DIR OUTPUT_FOLDER INSTALL_TREE
#
# BUILD_DIR holds the package builder (libexec/varnel-software-manager/) and the demo product
# (demo-product/<version>/); the packages go to OUTPUT_FOLDER/<version>.pkg, the keys to
# OUTPUT_FOLDER/keys/, the trust settings to INSTALL_TREE/etc/varnel-software-manager/.
set -euo pipefail
build=${1:?usage: make-demo-packages.sh BUILD_DIR OUTPUT_FOLDER INSTALL_TREE}
output=${2:?usage: make-demo-packages.sh BUILD_DIR OUTPUT_FOLDER INSTALL_TREE}
tree=${3:?usage: make-demo-packages.sh BUILD_DIR OUTPUT_FOLDER INSTALL_TREE}

keys="$output/keys"
mkdir -p "$keys" "$tree/etc/varnel-software-manager"
(
  umask 077
  cd "$keys"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -subj "/CN=Varnel Demo Installer Authority" -keyout authority.key -out authority.pem \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -subj "/CN=Developer ID Installer: Varnel Audio (DEMO)" -keyout signer.key -out signer.csr \
    2>/dev/null
  printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
    "extendedKeyUsage=codeSigning" >signer.ext
  openssl x509 -req -in signer.csr -CA authority.pem -CAkey authority.key -CAcreateserial \
    -days 1 -extfile signer.ext -out signer.pem 2>/dev/null
  openssl genpkey -algorithm ED25519 -out notary.key
  openssl pkey -in notary.key -pubout -out notary.pub
)
cp "$keys/authority.pem" "$tree/etc/varnel-software-manager/installer-authorities.pem"
cp "$keys/notary.pub" "$tree/etc/varnel-software-manager/notary-keys.pem"

for version in 1.0.0 1.1.0; do
  "$build/libexec/varnel-software-manager/varnel-package-builder" \
    --description "$build/demo-product/$version/package.json" --output "$output/$version.pkg" \
    --certificate "$keys/signer.pem" --key "$keys/signer.key" --notary-key "$keys/notary.key"
done
