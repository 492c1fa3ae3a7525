#!/usr/bin/python3
"""A SoftHSM2 token for the signing tests, made through PKCS#11 itself.

    token.py MODULE LABEL PIN-FILE SO-PIN-FILE KEY-LABEL

Initialises the first free slot as token LABEL and generates an RSA-3072 key
pair inside it (id 01, label KEY-LABEL), its private half sensitive and never
extractable, as a publisher's hardware key is. The PINs are read from files:
softhsm2-util and pkcs11-tool take them only on their command lines or from
a terminal, and a command line is visible to every user of the machine.
Debian's python3-pykcs11 is a module of Debian's python3, hence the path.
"""
import sys

import PyKCS11
from PyKCS11 import LowLevel as low


def read(path):
    with open(path) as file:
        return file.read().strip()


def main():
    module, label, pin_file, so_pin_file, key_label = sys.argv[1:]
    pin, so_pin = read(pin_file), read(so_pin_file)
    library = PyKCS11.PyKCS11Lib()
    library.load(module)
    free = [slot for slot in library.getSlotList() if not library.getTokenInfo(slot).flags & PyKCS11.CKF_TOKEN_INITIALIZED]
    if not free:
        sys.exit("token.py: %s has no free slot" % module)
    library.initToken(free[0], so_pin, label)
    # Initialising renumbers the slots: find the token again by its label.
    slot = next(s for s in library.getSlotList(tokenPresent=True) if library.getTokenInfo(s).label.strip(" \0") == label)
    session = library.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    session.login(so_pin, PyKCS11.CKU_SO)
    session.initPin(pin)
    session.logout()
    session.login(pin)
    common = [(PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_ID, (0x01,)), (PyKCS11.CKA_LABEL, key_label)]
    public = common + [
        (PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY),
        (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA),
        (PyKCS11.CKA_MODULUS_BITS, 3072),
        (PyKCS11.CKA_PUBLIC_EXPONENT, (0x01, 0x00, 0x01)),
        (PyKCS11.CKA_VERIFY, True),
    ]
    private = common + [
        (PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY),
        (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA),
        (PyKCS11.CKA_PRIVATE, True),
        (PyKCS11.CKA_SENSITIVE, True),
        (PyKCS11.CKA_EXTRACTABLE, False),
        (PyKCS11.CKA_SIGN, True),
    ]
    session.generateKeyPair(public, private, mecha=PyKCS11.MechanismRSAGENERATEKEYPAIR)
    session.logout()
    session.closeSession()


if __name__ == "__main__":
    main()
