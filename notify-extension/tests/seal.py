"""Independent sealer for the extension's tests, on PyNaCl.

Reads one JSON request on standard input and prints one JSON answer:
  {"generate": true}                          -> {"secretKey": hex, "publicKey": hex}
  {"publicKey": hex, "messages": [hex, ...]}  -> {"boxes": [unpadded base64url, ...]}
"""
import base64
import json
import sys

from nacl.public import PrivateKey, PublicKey, SealedBox


def main():
    request = json.load(sys.stdin)
    if request.get("generate"):
        key = PrivateKey.generate()
        answer = {"secretKey": bytes(key).hex(), "publicKey": bytes(key.public_key).hex()}
    else:
        box = SealedBox(PublicKey(bytes.fromhex(request["publicKey"])))
        boxes = []
        for message in request["messages"]:
            sealed = box.encrypt(bytes.fromhex(message))
            boxes.append(base64.urlsafe_b64encode(sealed).decode("ascii").rstrip("="))
        answer = {"boxes": boxes}
    json.dump(answer, sys.stdout)


if __name__ == "__main__":
    main()
