#!/usr/bin/python3
"""A SoftHSM2 token for the signing tests, made through PKCS#11 itself.

    softhsm-token.py make MODULE LABEL PIN-FILE SO-PIN-FILE KEY-LABEL
    softhsm-token.py show MODULE LABEL PIN-FILE KEY-LABEL

make initialises the first free slot as token LABEL and generates an RSA-3072
key pair inside it (id 01, label KEY-LABEL), its private half sensitive and
never extractable, as a publisher's hardware key is. show prints what the
token itself says of that private key, one "ATTRIBUTE value" line each, for
the tests to check. The PINs are read from files:
softhsm2-util and pkcs11-tool take them only on their command lines or from
a terminal, and a command line is visible to every user of the machine.
Debian's python3-pykcs11 is a module of Debian's python3, hence the path.
"""
import sys

import PyKCS11


def read(path):
    with open(path) as file:
        return file.read().strip()


# What a hardware key must be: generated inside (LOCAL), never readable in the
# clear (SENSITIVE) and never exportable, now or ever before.
SHOWN = ["CKA_LOCAL", "CKA_SENSITIVE", "CKA_ALWAYS_SENSITIVE", "CKA_EXTRACTABLE", "CKA_NEVER_EXTRACTABLE"]


def find_slot(library, label):
    return next(s for s in library.getSlotList(tokenPresent=True) if library.getTokenInfo(s).label.strip(" \0") == label)


def show(module, label, pin_file, key_label):
    library = PyKCS11.PyKCS11Lib()
    library.load(module)
    session = library.openSession(find_slot(library, label))
    session.login(read(pin_file))
    keys = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_LABEL, key_label)])
    if len(keys) != 1:
        sys.exit("softhsm-token.py: %d private keys labelled %s" % (len(keys), key_label))
    values = session.getAttributeValue(keys[0], [getattr(PyKCS11, name) for name in SHOWN])
    for name, value in zip(SHOWN, values):
        print(name, bool(value))
    session.logout()


def make(module, label, pin_file, so_pin_file, key_label):
    pin, so_pin = read(pin_file), read(so_pin_file)
    library = PyKCS11.PyKCS11Lib()
    library.load(module)
    free = [slot for slot in library.getSlotList() if not library.getTokenInfo(slot).flags & PyKCS11.CKF_TOKEN_INITIALIZED]
    if not free:
        sys.exit("softhsm-token.py: %s has no free slot" % module)
    library.initToken(free[0], so_pin, label)
    # Initialising renumbers the slots: find the token again by its label.
    slot = find_slot(library, label)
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
    {"make": make, "show": show}[sys.argv[1]](*sys.argv[2:])
