#!/usr/bin/env bash
# Builds the demo product's packages of 1.0.0 and 1.1.0, signed and notarized by a demo
# installer authority and notary, and makes an install tree trust exactly them.
#
#   make-demo-packages.sh BUILD_DIR OUTPUT_FOLDER INSTALL_TREE
#
# BUILD_DIR holds the package builder (libexec/varnel-software-manager/) and the demo product
# (demo-product/<version>/); the packages go to OUTPUT_FOLDER/<version>.pkg, the keys to
# OUTPUT_FOLDER/keys/, the trust settings to INSTALL_TREE/etc/varnel-software-manager/.
# What is there already is kept: the keys (for ten years) until their certificates have less
# than a day left, and each package while it is newer than the keys, the package builder and
# its product description. Each appears whole or not at all.
set -euo pipefail
build=${1:?usage: make-demo-packages.sh BUILD_DIR OUTPUT_FOLDER INSTALL_TREE}
output=${2:?usage: make-demo-packages.sh BUILD_DIR OUTPUT_FOLDER INSTALL_TREE}
tree=${3:?usage: make-demo-packages.sh BUILD_DIR OUTPUT_FOLDER INSTALL_TREE}

keys="$output/keys"
builder="$build/libexec/varnel-software-manager/varnel-package-builder"
trust="$tree/etc/varnel-software-manager"
# When the keys' certificates end, in seconds since the epoch, written beside them: checked
# without starting a program (keys without it are of an older demo, made for a day).
validity_days=3650
printf -v now '%(%s)T' -1
valid_until=0
[ -f "$keys/valid-until" ] && read -r valid_until <"$keys/valid-until"
if ((valid_until < now + 86400)); then
  echo "demo: making the installer authority, signing key and notary key"
  rm -rf "$keys" "$keys.partial"
  mkdir -p "$output"
  mkdir -m 0700 "$keys.partial"
  (
    umask 077
    cd "$keys.partial"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days $validity_days \
      -subj "/CN=Varnel Demo Installer Authority" -keyout authority.key -out authority.pem \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
      2>/dev/null
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -subj "/CN=Developer ID Installer: Varnel Audio (DEMO)" -keyout signer.key -out signer.csr \
      2>/dev/null
    printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
      "extendedKeyUsage=codeSigning" >signer.ext
    openssl x509 -req -in signer.csr -CA authority.pem -CAkey authority.key -CAcreateserial \
      -days $validity_days -extfile signer.ext -out signer.pem 2>/dev/null
    openssl genpkey -algorithm ED25519 -out notary.key
    openssl pkey -in notary.key -pubout -out notary.pub
    echo $((now + validity_days * 86400)) >valid-until
  )
  mv -T -- "$keys.partial" "$keys"
fi
# Copied when missing or older than the keys.
[ -d "$trust" ] || mkdir -p "$trust"
[ "$trust/installer-authorities.pem" -nt "$keys/authority.pem" ] ||
  cp "$keys/authority.pem" "$trust/installer-authorities.pem"
[ "$trust/notary-keys.pem" -nt "$keys/notary.pub" ] ||
  cp "$keys/notary.pub" "$trust/notary-keys.pem"

for version in 1.0.0 1.1.0; do
  package="$output/$version.pkg"
  description="$build/demo-product/$version/package.json"
  if [ -f "$package" ] && [ "$package" -nt "$keys/signer.pem" ] &&
    [ "$package" -nt "$builder" ] && [ "$package" -nt "$description" ]; then
    continue
  fi
  echo "demo: making the package of $version"
  "$builder" --description "$description" --output "$package.partial" \
    --certificate "$keys/signer.pem" --key "$keys/signer.key" --notary-key "$keys/notary.key"
  mv -- "$package.partial" "$package"
done
