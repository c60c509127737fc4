package main

// The server's proof of the access key, written here from its description
// with Go's own x509, HMAC and PBKDF2, so that velorift-client is checked
// against a second implementation: the certificate's serial number is
// HMAC-SHA256(PBKDF2-HMAC-SHA256(key, salt, 2,000,000, 32),
// label || 0x00 || SubjectPublicKeyInfo DER), first 16 bytes.

import (
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/hmac"
	"crypto/rand"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"math/big"
	"time"

	"golang.org/x/crypto/pbkdf2"
)

const (
	proofIterations  = 2000000
	proofSalt        = "velorift-rdp access-key proof v1"
	proofSerialLabel = "velorift-rdp certificate serial v1"
)

// provenCertificate makes a P-256 certificate whose serial proves `key`.
func provenCertificate(key string) (tls.Certificate, error) {
	priv, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return tls.Certificate{}, err
	}
	spki, err := x509.MarshalPKIXPublicKey(&priv.PublicKey)
	if err != nil {
		return tls.Certificate{}, err
	}
	return certificateWith(priv, new(big.Int).SetBytes(serialTag(key, spki)))
}

func serialTag(key string, spki []byte) []byte {
	proof := pbkdf2.Key([]byte(key), []byte(proofSalt), proofIterations, 32, sha256.New)
	mac := hmac.New(sha256.New, proof)
	mac.Write([]byte(proofSerialLabel))
	mac.Write([]byte{0})
	mac.Write(spki)
	return mac.Sum(nil)[:16]
}

// selfSigned makes a certificate as anyone else would: a random serial.
func selfSigned() (tls.Certificate, error) {
	priv, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return tls.Certificate{}, err
	}
	serial, _ := rand.Int(rand.Reader, new(big.Int).Lsh(big.NewInt(1), 128))
	return certificateWith(priv, serial)
}

func certificateWith(priv *ecdsa.PrivateKey, serial *big.Int) (tls.Certificate, error) {
	tpl := &x509.Certificate{
		SerialNumber: serial,
		Subject:      pkix.Name{Organization: []string{"interop test"}},
		NotBefore:    time.Now().Add(-time.Hour),
		NotAfter:     time.Now().Add(24 * time.Hour),
		KeyUsage:     x509.KeyUsageDigitalSignature,
		ExtKeyUsage:  []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
	}
	der, err := x509.CreateCertificate(rand.Reader, tpl, tpl, &priv.PublicKey, priv)
	if err != nil {
		return tls.Certificate{}, err
	}
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: priv}, nil
}
