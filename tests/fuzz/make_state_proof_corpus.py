#!/usr/bin/env python3
"""Writes the kept corpora of fuzz_state_proof_verify and fuzz_block_proof_read from the
state-proof cases in tests/ton/fixtures/proofs/ (run from the project root)."""
import base64, glob, json, os, struct

CASES = 'tests/ton/fixtures/proofs'
VERIFY = 'tests/fuzz/corpus/state_proof_verify'
READ = 'tests/fuzz/corpus/block_proof_read'
MAX_LEN = 16384
# The real chains differ from one another in a field or two: a few of them seed the reader.
REAL_TL = {'real-chain-unbound-state', 'real-back-link', 'real-63-then-64-byte-signature',
           'real-chain-shortcut'}


def block_id(j, wc='wc', shard='shard', seqno='seqno', root='root_hash', file='file_hash'):
    return (struct.pack('<iQI', j[wc], int(j[shard], 16), j[seqno]) + bytes.fromhex(j[root]) +
            bytes.fromhex(j[file]))


def encode(case):
    b, c = case['bundle'], case['checkpoint']
    wc, acc = b['contract_address'].split(':')
    out = struct.pack('<b', int(wc)) + bytes.fromhex(acc) if len(acc) == 64 else None
    if out is None:
        return None
    out += block_id(b['master_block_id'])
    out += struct.pack('<QQQII', int(b['block_utime']), int(b['last_tx_lt']), int(case['now']),
                       int(case['max_age']), int(case['max_drift']))
    a = c['anchor']
    s = a['validatorSet'] or {'utimeSince': 0, 'utimeUntil': 0, 'total': 0, 'main': 0,
                              'totalWeight': '0', 'validators': []}
    if len(s['validators']) > 512:
        return None
    out += struct.pack('<IQB', c['seqno'], int(c['lastTxLt']), 1 if a['present'] else 0)
    out += block_id(a, 'workchain', 'shard', 'seqno', 'rootHash', 'fileHash')
    out += struct.pack('<IIHHQH', s['utimeSince'], s['utimeUntil'], s['total'], s['main'],
                       int(s['totalWeight']), len(s['validators']))
    for v in s['validators']:
        out += bytes.fromhex(v['publicKey']) + struct.pack('<Q', int(v['weight']))
    for member in ('account_state_boc', 'shard_proof_boc', 'proof_boc', 'block_proof_boc'):
        data = base64.b64decode(b[member])
        out += struct.pack('<I', len(data)) + data
    return out


os.makedirs(VERIFY, exist_ok=True)
os.makedirs(READ, exist_ok=True)
for path in sorted(glob.glob(os.path.join(CASES, '*.json'))):
    case = json.load(open(path))
    if 'bundle' not in case:
        continue
    name = case['name']
    whole = encode(case)
    if whole is not None and len(whole) <= MAX_LEN:
        open(os.path.join(VERIFY, name + '.bin'), 'wb').write(whole)
    tl = base64.b64decode(case['bundle']['block_proof_boc'])
    if len(tl) <= MAX_LEN and (not name.startswith('real-') or name in REAL_TL):
        open(os.path.join(READ, name + '.tl'), 'wb').write(tl)
