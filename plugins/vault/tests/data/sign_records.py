"""Independent record signer: reads a plan as JSON on stdin, writes signed records as JSON on stdout.

Plan: {"vault": id, "records": [{"d", "s", "t": "key", "devices": [ids]} |
                                  {"d", "s", "t": "ops", "k", "b"}]}
Every device named gets a fresh Ed25519 key.
"""
import base64
import json
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def main() -> None:
    plan = json.load(sys.stdin)
    vault = plan["vault"]
    keys = {}

    def key(device):
        if device not in keys:
            keys[device] = Ed25519PrivateKey.generate()
        return keys[device]

    def public(device):
        return b64url(key(device).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw))

    out = []
    for item in plan["records"]:
        d, s, t = item["d"], item["s"], item["t"]
        if t == "key":
            body = json.dumps({"devices": [{"id": i, "sign": public(i)} for i in item["devices"]]},
                              separators=(",", ":"))
            b = b64url(body.encode())
            fields = [vault, d, str(s), b]
        else:
            b, k = item["b"], item["k"]
            fields = [vault, d, str(s), k, b]
        text = b"quarn-sig:" + ("vault-" + t).encode() + b"\x00" + "|".join(fields).encode()
        record = {"d": d, "s": s, "t": t, "b": b, "sig": b64url(key(d).sign(text))}
        if t == "ops":
            record["k"] = item["k"]
        out.append(record)
    json.dump({"records": out, "keys": {d: public(d) for d in keys}}, sys.stdout)


main()
