"""Ed25519 keys for signing closed recordings (record --sign, verify --key, verify --make-key),
through `cryptography`, an optional extra imported only here and only when used.

A private key file is PKCS#8 PEM, unencrypted (what --make-key writes); a public key file is
SubjectPublicKeyInfo PEM. A private key file also serves as --key: its public half is taken.
"""

from __future__ import absolute_import

import os

from fbrec import files
from fbrec.cli import extras
from fbrec.errors import FbrecError

# A PEM key is a few hundred bytes; anything much larger is not one.
KEY_CAP_BYTES = 64 << 10


def _crypto():
    extras.need("cryptography", "sign")
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ed25519
    return serialization, ed25519


def _raw_public(key, serialization):
    return key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def _load(path, private):
    serialization, ed25519 = _crypto()
    data = files.read_whole(path, KEY_CAP_BYTES)
    loaders = [serialization.load_pem_private_key] if private else \
        [serialization.load_pem_public_key, serialization.load_pem_private_key]
    for load in loaders:
        try:
            key = load(data, None) if load is serialization.load_pem_private_key else load(data)
        except (ValueError, TypeError):
            continue
        if isinstance(key, ed25519.Ed25519PrivateKey) and not private:
            key = key.public_key()
        if isinstance(key, (ed25519.Ed25519PrivateKey, ed25519.Ed25519PublicKey)):
            return key, serialization
        raise FbrecError("%s: not an Ed25519 key" % path)
    raise FbrecError("%s: not an unencrypted PEM %s key" % (path, "private" if private else
                                                            "public (or private)"))


def load_signer(path):
    """sign(message) -> (public key, signature), raw bytes, by the private key in path."""
    key, serialization = _load(path, private=True)
    public = _raw_public(key.public_key(), serialization)
    return lambda message: (public, key.sign(message))


def load_public(path):
    """The raw 32 bytes of the public key in path (a public or a private key file)."""
    key, serialization = _load(path, private=False)
    return _raw_public(key, serialization)


def valid(public, signature, message):
    """Whether signature is public's over message."""
    _, ed25519 = _crypto()
    from cryptography.exceptions import InvalidSignature
    try:
        ed25519.Ed25519PublicKey.from_public_bytes(public).verify(signature, message)
    except InvalidSignature:
        return False
    return True


def make_key(path):
    """Writes a new private key to path (mode 0600, never over anything) and its public key
    to path + ".pub"; returns the public key's raw bytes."""
    serialization, ed25519 = _crypto()
    key = ed25519.Ed25519PrivateKey.generate()
    private = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption())
    public = key.public_key().public_bytes(serialization.Encoding.PEM,
                                           serialization.PublicFormat.SubjectPublicKeyInfo)
    for target in (path, path + ".pub"):
        if files.lstat_or_none(target) is not None:
            raise FbrecError("%s: already there; not written over" % target)
    old = os.umask(0o077)
    try:
        made = files.write_new(path, private)
    finally:
        os.umask(old)
    if not made:
        raise FbrecError("%s: already there; not written over" % path)
    if not files.write_new(path + ".pub", public):
        raise FbrecError("%s: already there; not written over" % (path + ".pub"))
    return _raw_public(key.public_key(), serialization)
