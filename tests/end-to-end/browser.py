#!/usr/bin/python3
"""The end-to-end test's browser: the desktop's handler of https URLs in the test's home.

    browser.py --trust AUTHORITY.pem --log LOG URL

Fetches URL trusting only the given authority, does not follow a redirect, and hands the
redirect's target to the desktop with xdg-open, as a browser hands over a URL of a scheme it
does not handle itself (the manager's callback). Every URL it was given, and what it did,
goes to LOG, one line each.
"""
import argparse
import http.client
import ssl
import subprocess
import sys
import urllib.parse


def log(path, text):
    with open(path, "a", encoding="utf-8") as stream:
        stream.write(text + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--trust", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("url")
    arguments = parser.parse_args()
    log(arguments.log, "open " + arguments.url)

    url = urllib.parse.urlsplit(arguments.url)
    if url.scheme != "https":
        log(arguments.log, "refused: not https")
        return 1
    context = ssl.create_default_context(cafile=arguments.trust)
    # No time limit of its own: the road's limit covers a service that never answers.
    connection = http.client.HTTPSConnection(url.hostname, url.port, context=context)
    target = url.path + ("?" + url.query if url.query else "")
    connection.request("GET", target)
    answer = connection.getresponse()
    location = answer.getheader("Location")
    log(arguments.log, "status %d location %s" % (answer.status, location))
    if answer.status not in (301, 302, 303, 307, 308) or not location:
        return 1
    handed = subprocess.run(["xdg-open", location], check=False)
    log(arguments.log, "xdg-open exit %d" % handed.returncode)
    return handed.returncode


if __name__ == "__main__":
    sys.exit(main())
