#!/bin/sh
# ssh-add's askpass for scripts/release.sh (SSH_ASKPASS, with
# SSH_ASKPASS_REQUIRE=force): prints the token PIN, which it reads from file
# descriptor 3. release.sh gives ssh-add that descriptor as a pipe from its
# own shell, and ssh-add passes it down to this program, so the PIN is on no
# command line, in no file and in no environment. ssh-add's prompt, the only
# argument, is not needed.
exec cat <&3
