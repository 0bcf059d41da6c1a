// A stand-in game client that ends with exit status 3.
int main() {
    return 3;
}
