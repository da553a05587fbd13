// Placeholder until the FTP client lands.
#ifndef VELMORA_RETRIEVAL_FTP_CLIENT_H_
#define VELMORA_RETRIEVAL_FTP_CLIENT_H_

class FtpSession {};

#endif  // VELMORA_RETRIEVAL_FTP_CLIENT_H_
