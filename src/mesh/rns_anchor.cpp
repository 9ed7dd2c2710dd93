// Keeps the Reticulum library non-empty while its sources are being written.
