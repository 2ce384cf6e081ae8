"""Helpers shared by the end-to-end tests (run by Debian's /usr/bin/python3)."""
