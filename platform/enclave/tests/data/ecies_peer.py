"""The other side of the ECIES cross-check, on Python's cryptography package.

Reads one JSON request on standard input and writes one JSON answer:
  {"op": "keypair"}                              -> {"private": hex scalar, "public": hex point}
  {"op": "seal", "public": hex, "plain": hex}    -> {"sealed": hex}
  {"op": "open", "private": hex, "sealed": hex}  -> {"plain": hex}
Scheme: ephemeral P-256 ECDH, X9.63 KDF (SHA-256, shared info = the ephemeral public key) giving a
16-byte AES key then a 16-byte IV, AES-128-GCM; sealed = ephemeral point || ciphertext || tag.
"""
import json
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.x963kdf import X963KDF

CURVE = ec.SECP256R1()


def point(public_key):
    return public_key.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)


def key_and_iv(shared, ephemeral):
    out = X963KDF(algorithm=hashes.SHA256(), length=32, sharedinfo=ephemeral).derive(shared)
    return out[:16], out[16:]


def seal(public_hex, plain):
    recipient = ec.EllipticCurvePublicKey.from_encoded_point(CURVE, bytes.fromhex(public_hex))
    eph = ec.generate_private_key(CURVE)
    eph_point = point(eph.public_key())
    key, iv = key_and_iv(eph.exchange(ec.ECDH(), recipient), eph_point)
    return eph_point + AESGCM(key).encrypt(iv, plain, None)


def open_sealed(private_hex, sealed):
    priv = ec.derive_private_key(int(private_hex, 16), CURVE)
    eph_point, body = sealed[:65], sealed[65:]
    eph = ec.EllipticCurvePublicKey.from_encoded_point(CURVE, eph_point)
    key, iv = key_and_iv(priv.exchange(ec.ECDH(), eph), eph_point)
    return AESGCM(key).decrypt(iv, body, None)


def main():
    req = json.load(sys.stdin)
    if req["op"] == "keypair":
        priv = ec.generate_private_key(CURVE)
        out = {"private": "%064x" % priv.private_numbers().private_value, "public": point(priv.public_key()).hex()}
    elif req["op"] == "seal":
        out = {"sealed": seal(req["public"], bytes.fromhex(req["plain"])).hex()}
    else:
        out = {"plain": open_sealed(req["private"], bytes.fromhex(req["sealed"])).hex()}
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
