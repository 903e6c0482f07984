#!/usr/bin/env python3
"""Verifying the signature of a 1 GiB file: the helper's streaming check against
`openssl dgst -sha256 -verify`, and the whole-file form for its memory.
Goals: at most 1.1x the time of openssl; peak memory under 64 MiB."""

import os
import subprocess
import sys

sys.dont_write_bytecode = True
import benchlib  # noqa: E402

args = benchlib.parser(__doc__).parse_args()
bench, work = benchlib.prepare(args)
size = 1 << 30
data = os.path.join(work, "package.bin")
key = os.path.join(work, "private.pem")
public = os.path.join(work, "public.pem")
signature = os.path.join(work, "package.sig")
hex_signature = os.path.join(work, "package.sig.hex")

print("Creating a 1 GiB file, a key pair and its signature in", work)
with open(data, "wb") as f:
    for _ in range(size // (64 << 20)):
        f.write(os.urandom(64 << 20))
subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key],
               check=True, stderr=subprocess.DEVNULL)
subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-out", public], check=True)
subprocess.run(["openssl", "dgst", "-sha256", "-sign", key, "-out", signature, data], check=True)
with open(signature, "rb") as f, open(hex_signature, "w") as out:
    out.write(f.read().hex())
benchlib.drop_from_cache_warm(data)

env = benchlib.helper_environment(work)
results = benchlib.compare([
    ("openssl dgst -sha256 -verify", ["openssl", "dgst", "-sha256", "-verify", public, "-signature", signature, data],
     None, None),
    ("helper verifyFileSignature", [bench, "verify", data, hex_signature, public], env, None),
    ("helper verifySignature (in memory)", [bench, "verify-memory", data, hex_signature, public], env, None),
], args.runs)
benchlib.report("Signature check of a 1 GiB file (%d runs each)" % args.runs, results,
                "openssl dgst -sha256 -verify", size,
                ["streaming time <= 1.1x openssl", "streaming peak memory < 64 MiB"])
benchlib.clean(args, work)
