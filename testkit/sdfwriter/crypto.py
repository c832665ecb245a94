"""Page encryption of .sdf files.

Every key comes from the password (as UTF-16 code units) followed by a
4-byte salt.  The header's verifier block is encrypted with the salt at
header offset 188; every other page with the salt in its own bytes 0-3.
All four modes use CBC with an all-zero IV and no padding:

    mode                key material                              key
    1 TRIPLE_DES_SHA1   sha1_expand_key(password + salt), 40 B    first 24 B
    2 AES128_SHA1       sha1_expand_key(password + salt), 40 B    first 16 B
    3 AES128_SHA256     sha256(password + salt)                   first 16 B
    4 AES256_SHA512     sha512(password + salt)                   first 32 B

A page keeps bytes 0-15 (salt, id/kind word, sequence) in plain and
encrypts bytes 16-4095, unless its page type (bits 20-23 of the word at 4)
is 0, 1 or 2: free pages and the map pages stay wholly plain, so the page
map can be built before any key is known.
"""

from __future__ import annotations

import hashlib
import struct

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

try:  # TripleDES moved to the "decrepit" module in newer cryptography
    from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
except ImportError:  # pragma: no cover - older cryptography
    TripleDES = algorithms.TripleDES

from . import layout as L

NONE = 0
TRIPLE_DES_SHA1 = 1
AES128_SHA1 = 2
AES128_SHA256 = 3
AES256_SHA512 = 4
MODES = (TRIPLE_DES_SHA1, AES128_SHA1, AES128_SHA256, AES256_SHA512)
MODE_NAMES = {
    TRIPLE_DES_SHA1: "TRIPLE_DES_SHA1",
    AES128_SHA1: "AES128_SHA1",
    AES128_SHA256: "AES128_SHA256",
    AES256_SHA512: "AES256_SHA512",
}

KEY_SIZES = {TRIPLE_DES_SHA1: 24, AES128_SHA1: 16, AES128_SHA256: 16, AES256_SHA512: 32}
MAX_PASSWORD_UNITS = 40  # 80 bytes of UTF-16 fit the 96-byte verifier block

# Password encodings: "utf16" is the password's real UTF-16LE form; "bytes"
# makes one code unit of each UTF-8 byte (the byte, then 0x00), which is what
# a reader that widens a byte string without decoding it produces.
PASSWORD_ENCODINGS = ("utf16", "bytes")


def encode_password(password: str, encoding: str = "utf16") -> bytes:
    if encoding == "utf16":
        units = password.encode("utf-16-le")
    elif encoding == "bytes":
        units = b"".join(bytes((b, 0)) for b in password.encode("utf-8"))
    else:
        raise ValueError(f"password_encoding must be one of {PASSWORD_ENCODINGS}")
    if len(units) > 2 * MAX_PASSWORD_UNITS:
        raise ValueError(f"password longer than {MAX_PASSWORD_UNITS} UTF-16 code units")
    return units


def sha1_expand_key(data: bytes) -> bytes:
    """40 bytes of key material from an SHA-1 digest, the expansion the
    Windows CryptoAPI uses to derive a 3DES/AES key: hash a 64-byte block of
    0x36 and one of 0x5C, each XORed with the digest in its first 20 bytes."""
    digest = hashlib.sha1(data).digest()
    inner = bytes(d ^ 0x36 for d in digest) + b"\x36" * (64 - len(digest))
    outer = bytes(d ^ 0x5C for d in digest) + b"\x5c" * (64 - len(digest))
    return hashlib.sha1(inner).digest() + hashlib.sha1(outer).digest()


def derive_key(mode: int, password_units: bytes, salt: bytes) -> bytes:
    material = password_units + salt
    if mode in (TRIPLE_DES_SHA1, AES128_SHA1):
        key_material = sha1_expand_key(material)
    elif mode == AES128_SHA256:
        key_material = hashlib.sha256(material).digest()
    elif mode == AES256_SHA512:
        key_material = hashlib.sha512(material).digest()
    else:
        raise ValueError(f"no key derivation for encryption mode {mode}")
    return key_material[: KEY_SIZES[mode]]


def _cipher(mode: int, key: bytes) -> Cipher:
    if mode == TRIPLE_DES_SHA1:
        return Cipher(TripleDES(key), modes.CBC(bytes(8)))
    return Cipher(algorithms.AES(key), modes.CBC(bytes(16)))


def encrypt(mode: int, key: bytes, plain: bytes) -> bytes:
    encryptor = _cipher(mode, key).encryptor()
    return encryptor.update(plain) + encryptor.finalize()


def decrypt(mode: int, key: bytes, ciphertext: bytes) -> bytes:
    decryptor = _cipher(mode, key).decryptor()
    return decryptor.update(ciphertext) + decryptor.finalize()


def verifier_block(mode: int, password_units: bytes, salt: bytes) -> bytes:
    """The 96-byte header verifier: the password units zero-padded, encrypted."""
    plain = password_units.ljust(L.VERIFIER_SIZE, b"\x00")
    return encrypt(mode, derive_key(mode, password_units, salt), plain)


def page_type(page: bytes | bytearray) -> int:
    word = struct.unpack_from("<I", page, L.PAGE_ID_WORD_OFFSET)[0]
    return (word >> L.PAGE_TYPE_SHIFT) & 0xF


class PageEncryptor:
    """Encrypts pages in place for one mode and password; caches the key of
    each salt, since pages may share salts."""

    def __init__(self, mode: int, password_units: bytes):
        if mode not in MODES:
            raise ValueError(f"unknown encryption mode {mode}")
        self.mode = mode
        self.password_units = password_units
        self._keys: dict[bytes, bytes] = {}

    def key_for(self, salt: bytes) -> bytes:
        key = self._keys.get(salt)
        if key is None:
            key = derive_key(self.mode, self.password_units, salt)
            self._keys[salt] = key
        return key

    def encrypt_page(self, page: bytes) -> bytes:
        if page_type(page) in L.PLAIN_PAGE_TYPES:
            return page
        salt = bytes(page[L.PAGE_SALT_OFFSET : L.PAGE_SALT_OFFSET + L.SALT_SIZE])
        body = encrypt(self.mode, self.key_for(salt), bytes(page[L.PAGE_HEADER_SIZE :]))
        return bytes(page[: L.PAGE_HEADER_SIZE]) + body
