"""A DNSSEC-signed zone for the tests, signed by BIND's dnssec-signzone
(bind9-utils), and an upstream that answers from it as a validating
recursive resolver would: RRSIGs and denial records when the query sets DO,
the AD bit when the query sets DO or AD (RFC 6840 5.7)."""
import os
import subprocess
import sys
import tempfile

try:
    import dns.flags  # noqa: F401
except ImportError:
    # Debian's python3-dnspython is in the system interpreter's packages; the
    # suite may run under another python3 that comes first on PATH.
    sys.path.append("/usr/lib/python3/dist-packages")
import dns.flags  # noqa: E402
import dns.message  # noqa: E402
import dns.name  # noqa: E402
import dns.rcode  # noqa: E402
import dns.rdataclass  # noqa: E402
import dns.rdatatype  # noqa: E402
import dns.rrset  # noqa: E402
import dns.zone  # noqa: E402


class SignedZone:
    """`origin` (such as "signed.test", or "." for a root of its own, which
    dnsmasq needs: it validates only from a root trust anchor) with the
    records of `body`, zone-file lines relative to the origin; SOA, NS, the
    keys and the signatures are added. `trust_anchor` is the KSK's DS as
    (key tag, algorithm, digest type, digest hex) for validators in front."""

    def __init__(self, origin, body, ttl=300):
        self.dir = tempfile.TemporaryDirectory(prefix="signed_zone.")
        where = self.dir.name
        self.origin = dns.name.from_text(origin)
        apex = self.origin.to_text()
        server = "ns." + apex if apex != "." else "ns."
        for flags in (["-f", "KSK"], []):
            subprocess.run(["dnssec-keygen", "-q", "-K", where, "-a", "ECDSAP256SHA256", "-n", "ZONE", *flags, apex],
                           check=True, stdout=subprocess.DEVNULL)
        unsigned = os.path.join(where, "zone.db")
        with open(unsigned, "w") as zone:
            zone.write(f"$TTL {ttl}\n$ORIGIN {apex}\n"
                       f"@ SOA {server} hostmaster.{server} 1 3600 600 86400 {ttl}\n"
                       f"@ NS {server}\n{server} A 192.0.2.1\n{body}\n")
        signed = os.path.join(where, "zone.signed")
        subprocess.run(["dnssec-signzone", "-q", "-S", "-K", where, "-d", where, "-o", apex, "-f", signed, unsigned],
                       check=True, stdout=subprocess.DEVNULL, cwd=where)
        self.zone = dns.zone.from_file(signed, self.origin, relativize=False)
        self.trust_anchor = None
        with open(os.path.join(where, f"dsset-{apex}")) as dsset:
            for line in dsset:
                fields = line.split()
                if fields[fields.index("DS") + 3] == "2":  # SHA-256
                    tag, algorithm, digest_type = fields[fields.index("DS") + 1:fields.index("DS") + 4]
                    self.trust_anchor = (int(tag), int(algorithm), int(digest_type),
                                         "".join(fields[fields.index("DS") + 4:]))
        self.names = sorted(self.zone.nodes)  # canonical order (RFC 4034 6.1)

    def close(self):
        self.dir.cleanup()

    def dnsmasq_anchor(self):
        tag, algorithm, digest_type, digest = self.trust_anchor
        domain = "." if self.origin == dns.name.root else self.origin.to_text(omit_final_dot=True)
        return f"--trust-anchor={domain},{tag},{algorithm},{digest_type},{digest}"

    def delv_anchors(self, path):
        """Writes a trust-anchors file for delv -a; returns `path`."""
        tag, algorithm, digest_type, digest = self.trust_anchor
        with open(path, "w") as f:
            f.write(f'trust-anchors {{ {self.origin.to_text()} static-ds {tag} {algorithm} {digest_type} "{digest}"; }};\n')
        return path

    def _add(self, section, name, rdtype, dnssec):
        node = self.zone.get_node(name)
        rdataset = node.get_rdataset(dns.rdataclass.IN, rdtype) if node else None
        if rdataset is None:
            return False
        # One fixed order, descending: the chosen address is seldom first already.
        ordered = sorted(rdataset, key=lambda rdata: rdata.to_text(), reverse=True)
        section.append(dns.rrset.from_rdata_list(name, rdataset.ttl, ordered))
        if dnssec:
            signatures = node.get_rdataset(dns.rdataclass.IN, dns.rdatatype.RRSIG, rdtype)
            if signatures is not None:
                section.append(dns.rrset.from_rdata_list(name, signatures.ttl, list(signatures)))
        return True

    def _covering(self, name):
        """The NSEC owner that covers `name`, which does not exist."""
        before = [n for n in self.names if n < name]
        return before[-1] if before else self.names[-1]

    def answer(self, wire):
        """The reply to one query, as wire bytes; None for what does not parse."""
        try:
            query = dns.message.from_wire(wire)
        except Exception:  # noqa: BLE001 - a fixture: silence, as for garbage
            return None
        reply = dns.message.make_response(query)
        reply.flags |= dns.flags.RA
        question = query.question[0]
        name, rdtype = question.name, question.rdtype
        dnssec = bool(query.ednsflags & dns.flags.DO)
        if not name.is_subdomain(self.origin):
            reply.set_rcode(dns.rcode.REFUSED)
            return reply.to_wire()
        answer, authority = [], []
        while True:
            if self._add(answer, name, rdtype, dnssec):
                break
            node = self.zone.get_node(name)
            if node is not None and rdtype != dns.rdatatype.CNAME and \
                    self._add(answer, name, dns.rdatatype.CNAME, dnssec):
                name = node.get_rdataset(dns.rdataclass.IN, dns.rdatatype.CNAME)[0].target
                if name.is_subdomain(self.origin):
                    continue
                break
            self._add(authority, self.origin, dns.rdatatype.SOA, dnssec)
            if node is not None:
                denials = {name}
            elif any(n.is_subdomain(name) for n in self.names):
                denials = {self._covering(name)}  # an empty non-terminal: no data, but the name is
            else:
                reply.set_rcode(dns.rcode.NXDOMAIN)
                denials = {self._covering(name), self._covering(dns.name.from_text("*", self.origin))}
            if dnssec:
                for owner in sorted(denials):
                    self._add(authority, owner, dns.rdatatype.NSEC, dnssec)
            break
        reply.answer, reply.authority = answer, authority
        if dnssec or query.flags & dns.flags.AD:
            reply.flags |= dns.flags.AD
        return reply.to_wire(max_size=65535, want_shuffle=False)  # dnspython shuffles RRsets by default
